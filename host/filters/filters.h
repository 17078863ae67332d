// The two filter drivers the cache links to, played by the host: the disk filter \Device\ZynDf,
// whose disks are the exports of the NBD server, and the file-system filter \Device\ZynFsf, which
// reports each export as one file.
//
// Load() makes both devices before the cache's DriverEntry runs, so its link requests find them:
// each answers IOCTL_ZYN_LINK_DISK_FILTER / IOCTL_ZYN_LINK_FS_FILTER (internal device control)
// with its control routine and keeps the table it received. Every export is then a disk: its
// DiskRecord is registered with RegisterDiskEntry, its backing store is a UringDisk below.
//
// A client that attaches opens the export's file (CreateNotify on a file object whose FsContext
// is the export's 32-bit stream key, named C:\path for /path); a detach closes it (CloseNotify).
// Reads and writes become requests on the client's buffer (an MDL over it) carrying that file
// object, handed to ReadEntry/WriteEntry. While the cache has paused the disk filter (control
// (0, 0)) they wait, and go on at (0, 1); they go straight to the disk below only when the cache
// answers STATUS_INVALID_DEVICE_STATE (its engine is not running) or after the unlink (1, 0).
//
// A flush writes the export's dirty pages back through the cache (FlushNotify, then
// FlushDeviceEntry for the export's disk, which also drops the disk's pages from the cache) and
// then flushes the disk below (fsync). When the cache holds no dirty page and no disk I/O in
// flight, every acknowledged write is already in the disk below: the cache is left warm and only
// the disk below is flushed. Flushes of one export that arrive while one runs share the next one.
// A flush fails when the disk refused a page it covers (FlushDeviceEntry answers the failure; the
// page stays dirty in the cache and is tried again), or when the disk's own flush fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/faultplan.h"
#include "filters/exportconfig.h"
#include "km/kernel.h"
#include "km/io.h"

namespace zyn::filters {

// How a request ended: status and bytes transferred. Runs on an arbitrary thread, possibly
// before Submit has returned; it must not block for long.
using Completion = std::function<void(NTSTATUS status, ULONG_PTR information)>;

class Export;
class Attachment;

// Loads the filter devices (\Driver\ZynDf, \Driver\ZynFsf). PASSIVE_LEVEL, once per process.
NTSTATUS LoadFilters();
// Opens an export's backing store and makes it a disk; the text of the failure, empty on success.
// Disks added after the link are registered at once. With faults (for tests), a FaultDisk with
// that plan sits between the cache and the backing store.
std::string AddExport(const ExportEntry& entry, const disk::FaultPlan* faults = nullptr);
// The exports, in the order they were added.
std::vector<Export*> Exports();
// The export of that name; "" names the first. Null when there is none.
Export* FindExport(const std::string& name);
// The export's name, backing path, size in bytes.
const std::string& ExportName(const Export* exported);
const std::string& ExportPath(const Export* exported);
ULONGLONG ExportLength(const Export* exported);
// What the export's fault disk did ("N reads, N writes and N flushes failed; ..."); "" without one.
std::string ExportFaultSummary(const Export* exported);
// True when the cache linked the disk filter and has not unlinked it.
bool DiskFilterLinked();

// Opens the export for one client (CreateNotify); null when no file object can be made.
Attachment* Attach(Export* exported);
// Closes the client's open (CloseNotify) and frees it; no request of it may be in flight.
void Detach(Attachment* attachment);
// Sends a read (IRP_MJ_READ) or write (IRP_MJ_WRITE) of length bytes at offset on buffer, which
// must stay valid until done runs. The caller checks the range against the export's length.
void Submit(Attachment* attachment, UCHAR major, ULONGLONG offset, ULONG length, UCHAR* buffer, Completion done);
// Makes every write completed before the call durable: through the cache, then the disk below.
// PASSIVE_LEVEL; blocks.
NTSTATUS FlushExport(Export* exported);
// Flushes every export (FlushExport) and answers the first failure.
NTSTATUS FlushAll();
// Unregisters the disks, closes the backing stores and deletes the filter devices. Call after the
// cache has been unloaded (or never loaded); no attachment may remain.
void UnloadFilters();

// Counters for tests: requests handed to the cache, sent straight below, and held while paused;
// flushes that wrote the disk back through the cache, and flushes that found nothing to write
// back and left the cache as it was; flush passes of FlushExport (a pass serves every flush
// asked before it began).
struct FilterCounters {
    ULONGLONG ToCache;
    ULONGLONG Below;
    ULONGLONG Held;
    ULONGLONG CacheFlushes;
    ULONGLONG WarmFlushes;
    ULONGLONG FlushPasses;
};
FilterCounters Counters();

}  // namespace zyn::filters
