// The emulated machine that the driver runs on.
//
// By default it is the real machine: its memory, its processors. A host or a test sets a smaller
// or larger machine before the driver loads. Available and committed memory follow the real
// machine (available capped at the installed size) unless they are set.
#pragma once

#include "km/ntdef.h"

struct ZynMachineConfig {
    ULONG PhysicalMemoryMB;   // installed memory; 0: the real machine's
    ULONG AvailableMemoryMB;  // 0: follow the real machine
    ULONG CommittedMemoryMB;  // 0: follow the real machine
    ULONG Processors;         // 0: the real machine's (at most 64)
    ULONG OsMajorVersion;     // reported by PsGetVersion
    ULONG OsMinorVersion;
    ULONG OsBuildNumber;
    BOOLEAN OsIsServer;
    BOOLEAN OsCheckedBuild;
    BOOLEAN CpuHasPae;        // feature bits reported by ZynCpuid leaf 1 may be masked for tests
    BOOLEAN CpuHasTsc;
};

// The configuration in force (defaults filled in).
const ZynMachineConfig& ZynMachine();
// The processor count in force, without a lock (read on every raise to DISPATCH_LEVEL).
ULONG ZynMachineProcessors();
// The defaults: the real machine, reporting a 5.2 server build 3790, free build, PAE and TSC.
ZynMachineConfig ZynMachineDefaults();
// Sets the machine. Change the processor count only while no per-processor structure exists
// and no thread is at DISPATCH_LEVEL.
void ZynMachineConfigure(const ZynMachineConfig& config);

// Real machine figures in MB, read from the host system.
ULONG ZynRealPhysicalMemoryMB();
ULONG ZynRealAvailableMemoryMB();
ULONG ZynRealCommittedMemoryMB();
ULONG ZynRealProcessorCount();
