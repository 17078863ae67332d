// The ZynCache driver as a whole: its entry routine, its single-instance objects, start-up and
// teardown.
//
// Start-up builds, in order: the records, the disk table, the parameters, the memory figures,
// the tracked-file database, the request pool, then (engine starting) the page source, the chunk
// pool, the codec, the cache object and the background workers; then the engine runs. Teardown
// undoes it in the reverse order and may run twice: every object pointer is cleared when its
// object is destroyed and tested before use.
//
// Lock order: none of these routines holds a lock across a call into a component; each
// component takes its own locks (see its header).
#pragma once

#include "km/kernel.h"
#include "km/io.h"

struct PhysPageSource;
struct ChunkPool;
struct PageCodec;
struct IrpList;
struct BackgroundThreads;

// The single-instance objects, null when absent. ZynBlockCache is the engine's.
extern PhysPageSource* ZynPageSource;
extern ChunkPool* ZynChunkPool;
extern PageCodec* ZynPageCodec;
extern IrpList* ZynIrpList;
extern BackgroundThreads* ZynBackground;
extern PDEVICE_OBJECT ZynControlDevice;

// TRUE from start-up step 7, where CacheIsRunning is read (and a run that never tore down is
// reported), until teardown writes it back to 0. A load that fails before step 7 leaves the value
// as it found it, so an unreported crash is still reported by the next start.
extern BOOLEAN ZynCacheIsRunningChecked;

// The try-lock kind found by the entry routine's probe: TRUE when a spin lock's word shows it is
// held, so a try-acquire can test it without waiting.
extern BOOLEAN ZynSpinLockTryWorks;

// The driver's entry routine.
DRIVER_INITIALIZE DriverEntry;
// Runs the start-up steps in order; raises the status of a step that fails (after reporting).
VOID StartUp(PUNICODE_STRING registryPath);
// Tears the driver down; destroyTracking also destroys the tracked-file database.
VOID Teardown(BOOLEAN destroyTracking);
// Deletes the symbolic link, the shutdown registration and the control device, if it exists.
VOID DeleteControlDevice(VOID);
// IRP_MJ_SHUTDOWN of the control device.
DRIVER_DISPATCH ShutdownHandler;
// The unload routine.
DRIVER_UNLOAD DriverUnload;
