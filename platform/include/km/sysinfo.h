// System information queries, processor identification and the OS version.
#pragma once

#include "km/ntstatus.h"

enum SYSTEM_INFORMATION_CLASS {
    SystemBasicInformation = 0,
    SystemPerformanceInformation = 2,
    SystemProcessorPerformanceInformation = 8,
};

struct SYSTEM_BASIC_INFORMATION {
    ULONG PageSize;
    ULONG NumberOfPhysicalPages;
    ULONG LowestPhysicalPageNumber;
    ULONG HighestPhysicalPageNumber;
    ULONG AllocationGranularity;
    UCHAR NumberOfProcessors;
};

struct SYSTEM_PERFORMANCE_INFORMATION {
    ULONG AvailablePages;
    ULONG CommittedPages;
    ULONG CommitLimit;
    ULONG PeakCommitment;
};

// One per processor; times in 100 ns units since the machine started.
struct SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION {
    LARGE_INTEGER IdleTime;
    LARGE_INTEGER KernelTime;  // includes IdleTime
    LARGE_INTEGER UserTime;
    LARGE_INTEGER DpcTime;
    LARGE_INTEGER InterruptTime;
    ULONG InterruptCount;
};

// Fills information; STATUS_INFO_LENGTH_MISMATCH when length is too small (returnLength tells
// the size needed), STATUS_INVALID_INFO_CLASS for other classes.
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS informationClass, PVOID information, ULONG length,
                                  PULONG returnLength);

// Answers TRUE on a checked build. Any pointer may be null.
BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion);

inline constexpr UCHAR VER_NT_WORKSTATION = 1;
inline constexpr UCHAR VER_NT_SERVER = 3;
struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* versionInformation);

// The processor's cpuid instruction (the real one); leaf 1 EDX bits 4 (TSC) and 6 (PAE) are
// cleared when the emulated machine says the processor lacks them.
void ZynCpuid(ULONG leaf, ULONG registers[4]);
