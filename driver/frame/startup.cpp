// Start-up: the driver's objects built in order.
#include "driver.h"

#include "engine/blockcache.h"
#include "engine/engine.h"
#include "engine/irplist.h"
#include "frame/disktable.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "frame/parameters.h"
#include "memory/chunkpool.h"
#include "memory/codec.h"
#include "memory/memoryinfo.h"
#include "memory/physpagesource.h"
#include "tracking/trackeddb.h"

PhysPageSource* ZynPageSource = nullptr;
ChunkPool* ZynChunkPool = nullptr;
PageCodec* ZynPageCodec = nullptr;
IrpList* ZynIrpList = nullptr;
BackgroundThreads* ZynBackground = nullptr;
BOOLEAN ZynCacheIsRunningChecked = FALSE;

namespace {

// A step that could not make its object: start-up fails with insufficient resources (the
// creator has reported what it could not get).
VOID RaiseIfMissing(const VOID* object)
{
    if (object == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
}

}  // namespace

VOID StartUp(PUNICODE_STRING registryPath)
{
    // 1. The records.
    ZynResetRecords();
    RecordOsVersion();

    // 2. The disk table.
    NTSTATUS status = DiskTableCreate();
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }

    // 3. The registry parameters (raises itself on the fatal cases).
    ReadRegistryParameters();

    // 4. The installed memory.
    status = MemoryInfoInit();
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }

    // 5. The tracked-file database.
    status = TrackedFileDatabaseCreate(registryPath);
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }

    // 6. The pool of lower-device requests.
    ZynIrpList = IrpListCreate(ZynDiskTable);
    RaiseIfMissing(ZynIrpList);

    // 7. Starting; a previous run that never tore down left CacheIsRunning set.
    InterlockedExchange(&ZynEngineState, 1);
    if (ReadCacheIsRunning() != 0) {
        ReportCode(ZYN_MSG_IMPROPER_SHUTDOWN);
    }
    ZynCacheIsRunningChecked = TRUE;

    // 8 to 11. Cache memory, codec and the cache object.
    ZynPageSource = PhysPageSourceCreate();
    RaiseIfMissing(ZynPageSource);
    ZynChunkPool = ChunkPoolCreate(ZynParameters.MaxNumChunks, ZynParameters.BlocksPerChunk,
                                   ZynParameters.MinFreeChunks, ZynParameters.MaxFreeChunks, ZynPageSource);
    RaiseIfMissing(ZynChunkPool);
    ZynPageCodec = PageCodecCreate();
    RaiseIfMissing(ZynPageCodec);
    ZynBlockCache = BlockCacheCreate(ZynChunkPool, ZynPageCodec, ZynIrpList, ZynDiskTable);
    RaiseIfMissing(ZynBlockCache);

    // 12. Caching on, and the data-management, monitor and flush workers.
    EngineStart(ZynBlockCache);
    ZynBackground = BackgroundThreadsCreate(ZynBlockCache);
    RaiseIfMissing(ZynBackground);

    // 13. Running.
    InterlockedExchange(&ZynEngineState, 2);
    WriteCacheIsRunning(1);
    ReportCode(ZYN_MSG_STARTED);
}
