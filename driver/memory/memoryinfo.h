// Memory information: the driver's view of the machine's installed, available and committed
// memory, and of its processor load.
//
// Installed memory is read once at start-up. Available pages and committed memory are read
// again at each refresh (the resize worker refreshes before every decision) and published in
// the statistics record (AvailableBytes, CommittedBytes). The processor load is sampled at the
// same time: the busy share of all processors' time since the previous sample, published as
// ProcessorUtilization.
//
// Installed memory is written once before any reader exists; available pages and committed
// memory are stored with interlocked exchanges and read without a lock.
#pragma once

#include "km/kernel.h"

// The driver-wide memory figures.
struct MemoryInfo {
    ULONG InstalledMB;               // physical pages / 256; written once by MemoryInfoInit
    volatile LONG AvailablePages;    // available pages at the last successful refresh
    volatile LONG CommittedMB;       // committed pages / 256 at the last successful refresh
    LONGLONG LastBusyTime;           // busy time of all processors at the last load sample
                                     // (100 ns units); resize worker only
    LONGLONG LastIdleTime;           // idle time of all processors at the last load sample
    BOOLEAN LoadSampled;             // a first load sample has been taken; resize worker only
};

// The one instance; zero until MemoryInfoInit.
extern MemoryInfo ZynMemoryInfo;

// Reads the installed memory from the system's basic information and takes the first memory
// and processor-load samples; called once at start-up before the chunk pool exists.
NTSTATUS MemoryInfoInit();
// Re-reads available pages and committed memory (a failed query keeps the previous values),
// samples the processor load, and updates the statistics record; PASSIVE_LEVEL.
void RefreshMemoryInfo();
// Samples the processors' busy share since the previous sample into ProcessorUtilization and
// answers it in percent (0 on the first sample or when the query fails); PASSIVE_LEVEL.
ULONG SampleProcessorUtilization();

// Installed memory in MB.
inline ULONG InstalledMemoryMB() { return ZynMemoryInfo.InstalledMB; }
// Available memory in MB at the last refresh.
inline ULONG AvailableMemoryMB() { return static_cast<ULONG>(ReadNoFence(&ZynMemoryInfo.AvailablePages)) / 256; }
// Committed memory in MB at the last refresh.
inline ULONG CommittedMemoryMB() { return static_cast<ULONG>(ReadNoFence(&ZynMemoryInfo.CommittedMB)); }
