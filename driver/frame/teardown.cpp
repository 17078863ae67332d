// Teardown, the shutdown handler and the unload routine.
#include "driver.h"

#include "engine/blockcache.h"
#include "engine/engine.h"
#include "engine/irplist.h"
#include "frame/disktable.h"
#include "frame/filterlink.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "memory/chunklists.h"
#include "memory/chunkpool.h"
#include "memory/codec.h"
#include "memory/physpagesource.h"
#include "memory/worker.h"
#include "tracking/trackeddb.h"

namespace {

// Waits until no incoming request is left inside the engine, polling every 10 microseconds.
VOID WaitForOutstandingRequests(BlockCache* cache)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -100;  // 10 microseconds
    while (ReadNoFence(&cache->OutstandingIoIrps) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

}  // namespace

VOID DeleteControlDevice(VOID)
{
    if (ZynControlDevice == nullptr) {
        return;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\ZynCache");
    IoDeleteSymbolicLink(&link);
    IoUnregisterShutdownNotification(ZynControlDevice);
    IoDeleteDevice(ZynControlDevice);
    ZynControlDevice = nullptr;
}

VOID Teardown(BOOLEAN destroyTracking)
{
    // 1. No new page is compressed and the pool no longer resizes.
    if (ZynPageCodec != nullptr) {
        PageCodecSetReady(ZynPageCodec, FALSE);
    }
    if (ZynChunkPool != nullptr) {
        EnableWorker(PoolResizeWorker(ZynChunkPool), FALSE);
    }

    // 2. The three engine workers.
    BackgroundThreadsDestroy(ZynBackground);
    ZynBackground = nullptr;

    // 3 and 4. Everything dirty reaches the disks and the cache empties; in-flight requests end.
    if (ZynBlockCache != nullptr) {
        EngineSuspend(ZynBlockCache);
        FlushAndPurgeAll(ZynBlockCache);
        InterlockedExchange(&ZynEngineState, 1);
        WaitForOutstandingRequests(ZynBlockCache);
    } else {
        InterlockedExchange(&ZynEngineState, 1);
    }

    // 5. The filters go their own way.
    UnlinkFilters();

    // 6. The objects, in order.
    BlockCacheDestroy(ZynBlockCache);
    ZynBlockCache = nullptr;
    IrpListDestroy(ZynIrpList);
    ZynIrpList = nullptr;
    PageCodecDestroy(ZynPageCodec);
    ZynPageCodec = nullptr;
    ChunkPoolDestroy(ZynChunkPool);
    ZynChunkPool = nullptr;
    PhysPageSourceDestroy(ZynPageSource);
    ZynPageSource = nullptr;

    // 7. Not running any more (once start-up has read the value: an earlier failure leaves a
    // crash of the previous run for the next start to report).
    if (ZynCacheIsRunningChecked) {
        WriteCacheIsRunning(0);
        ZynCacheIsRunningChecked = FALSE;
    }
    InterlockedExchange(&ZynEngineState, 1);
    ClearFilterLinkFlags();
    DiskTableDestroy();

    // 8. The names, on unload or a failed load.
    if (destroyTracking) {
        TrackedFileDatabaseDestroy();
    }
}

NTSTATUS ShutdownHandler(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UNREFERENCED_PARAMETER(deviceObject);
    Teardown(FALSE);
    DeleteControlDevice();
    InterlockedExchange(&ZynEngineState, 0);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    Teardown(TRUE);
    DeleteControlDevice();
    InterlockedExchange(&ZynEngineState, 0);
}
