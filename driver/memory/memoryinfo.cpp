// Memory information: installed, available and committed memory, and the processor load.
#include "memory/memoryinfo.h"

#include "control/zyncontrol.h"
#include "drv/pooltags.h"
#include "frame/globals.h"
#include "memory/memstats.h"

MemoryInfo ZynMemoryInfo;

NTSTATUS MemoryInfoInit()
{
    SYSTEM_BASIC_INFORMATION basic = {};
    NTSTATUS status = ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic), nullptr);
    if (NT_SUCCESS(status)) {
        // With 4 KB pages, 256 pages make 1 MB, so 1,048,576 pages give 4096 MB.
        ZynMemoryInfo.InstalledMB = basic.NumberOfPhysicalPages / 256;
    }
    // Clearing LoadSampled makes the first load sample a baseline that reports 0.
    ZynMemoryInfo.LoadSampled = FALSE;
    // A failed basic query is still answered as the status, but the first refresh runs anyway.
    RefreshMemoryInfo();
    return status;
}

void RefreshMemoryInfo()
{
    SYSTEM_PERFORMANCE_INFORMATION performance = {};
    if (NT_SUCCESS(ZwQuerySystemInformation(SystemPerformanceInformation, &performance, sizeof(performance),
                                            nullptr))) {
        // A failed query leaves both figures as they were, and the statistics below are still
        // rewritten from them.
        InterlockedExchange(&ZynMemoryInfo.AvailablePages, static_cast<LONG>(performance.AvailablePages));
        InterlockedExchange(&ZynMemoryInfo.CommittedMB, static_cast<LONG>(performance.CommittedPages / 256));
    }
    StatSet(&ZynStatistics.AvailableBytes,
                 static_cast<ULONGLONG>(static_cast<ULONG>(ReadNoFence(&ZynMemoryInfo.AvailablePages))) * PAGE_SIZE);
    StatSet(&ZynStatistics.CommittedBytes, static_cast<ULONGLONG>(CommittedMemoryMB()) * 1048576);
    SampleProcessorUtilization();
}

ULONG SampleProcessorUtilization()
{
    ULONG processors = KeQueryActiveProcessorCount(nullptr);
    ULONG bytes = processors * static_cast<ULONG>(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION));
    ULONG percent = 0;
    auto* times = static_cast<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*>(
        ExAllocatePoolWithTag(PagedPool, bytes, TAG_LOAD_SAMPLE));
    if (times == nullptr) {
        goto SampleCleanup;
    }
    // On failure, the previous baseline is kept, nothing is published and the answer is 0.
    if (!NT_SUCCESS(ZwQuerySystemInformation(SystemProcessorPerformanceInformation, times, bytes, nullptr))) {
        goto SampleCleanup;
    }
    {
        // Kernel time includes the idle time (and the DPC and interrupt times); busy time is the
        // kernel time without idle time, plus the user time.
        LONGLONG busy = 0;
        LONGLONG idle = 0;
        for (ULONG i = 0; i < processors; i++) {
            idle += times[i].IdleTime.QuadPart;
            busy += times[i].KernelTime.QuadPart - times[i].IdleTime.QuadPart + times[i].UserTime.QuadPart;
        }
        if (ZynMemoryInfo.LoadSampled) {
            LONGLONG busyDelta = busy - ZynMemoryInfo.LastBusyTime;
            LONGLONG idleDelta = idle - ZynMemoryInfo.LastIdleTime;
            // Negative deltas are clamped to 0, so a total that went backwards reports no load
            // rather than a wrapped value.
            if (busyDelta < 0) {
                busyDelta = 0;
            }
            if (idleDelta < 0) {
                idleDelta = 0;
            }
            if (busyDelta + idleDelta > 0) {
                // For example, 300 busy units and 700 idle units since the last sample give 300 *
                // 100 / 1000 = 30 percent.
                percent = static_cast<ULONG>(busyDelta * 100 / (busyDelta + idleDelta));
            }
        }
        ZynMemoryInfo.LastBusyTime = busy;
        ZynMemoryInfo.LastIdleTime = idle;
        ZynMemoryInfo.LoadSampled = TRUE;
        StatStore(&ZynStatistics.ProcessorUtilization, percent);
    }

SampleCleanup:
    if (times != nullptr) {
        ExFreePoolWithTag(times, TAG_LOAD_SAMPLE);
    }
    return percent;
}
