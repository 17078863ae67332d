// The disk filter's read and write entries and the file-system filter's flush notification.
#include "control/zyncontrol.h"
#include "frame/globals.h"
#include "tracking/engine_calls.h"
#include "tracking/policy.h"

namespace {

// Counters of one direction of traffic.
struct TrafficCounters {
    Counter64* Total;             // every request handed over
    Counter64* UncacheableBytes;  // bytes of pass-through requests
    Counter64* Cacheable;         // requests with a caching policy
};

// Counts a request, finds its policy and hands it to the engine.
NTSTATUS EnterRequest(DiskRecord* disk, PIRP request, ULONG length, const TrafficCounters& counters)
{
    if (ReadAcquire(&ZynEngineState) != static_cast<LONG>(EngineRunning)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Counter64Add(counters.Total, 1);

    UCHAR policy = PolicyForRequest(request, disk);
    if ((policy & PolicyPassThrough) != 0) {
        Counter64Add(counters.UncacheableBytes, length);
        policy = PolicyPassThrough;
    } else {
        Counter64Add(counters.Cacheable, 1);
    }
    return DispatchRequest(ZynBlockCache, request, disk, policy);
}

}  // namespace

NTSTATUS ReadEntry(DiskRecord* disk, PIRP request)
{
    static const TrafficCounters counters = {&ZynStatistics.TotalReadIrps, &ZynStatistics.UncacheableReadBytes,
                                             &ZynStatistics.CacheableReadIrps};
    return EnterRequest(disk, request, IoGetCurrentIrpStackLocation(request)->Parameters.Read.Length, counters);
}

NTSTATUS WriteEntry(DiskRecord* disk, PIRP request)
{
    static const TrafficCounters counters = {&ZynStatistics.TotalWriteIrps, &ZynStatistics.UncacheableWriteBytes,
                                             &ZynStatistics.CacheableWriteIrps};
    return EnterRequest(disk, request, IoGetCurrentIrpStackLocation(request)->Parameters.Write.Length, counters);
}

NTSTATUS FlushNotify(PDEVICE_OBJECT device, PIRP request)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(request);
    if (ReadAcquire(&ZynEngineState) != static_cast<LONG>(EngineRunning)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // IgnoreFlush is always 1: flushes of single files leave the cache as it is.
    return STATUS_SUCCESS;
}
