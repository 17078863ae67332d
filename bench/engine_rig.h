// A cache engine for benchmarks: physical page source, chunk pool, codec, request pool and
// cache over one disk record whose target is an io_uring disk over a temporary file, plus a
// reusable incoming request that can be sent through DispatchRequest or straight to the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "km/kernel.h"
#include "memory/chunkpool.h"
#include "memory/codec.h"
#include "memory/physpagesource.h"

namespace zyn::disk {
class UringDisk;
}

namespace rig {

// One 4096-byte read or write that is sent again and again: its request and buffer are made
// once, and each Send makes the request fresh.
class PageRequest {
public:
    PageRequest();
    ~PageRequest();
    PageRequest(const PageRequest&) = delete;
    PageRequest& operator=(const PageRequest&) = delete;

    UCHAR* Data() { return buffer_.data(); }
    // Sends the request through the cache under policy and waits for it; answers its status.
    // The data is the request's own buffer, or the page that mdl describes when given.
    NTSTATUS ThroughCache(BlockCache* cache, DiskRecord* disk, UCHAR major, ULONGLONG offset, UCHAR policy,
                          PMDL mdl = nullptr);
    // Sends the request straight to device and waits for it; answers its status.
    NTSTATUS ToDevice(PDEVICE_OBJECT device, UCHAR major, ULONGLONG offset);

private:
    // Makes the request fresh with major at offset in location; sets the completion.
    void Prepare(PIO_STACK_LOCATION location, UCHAR major, ULONGLONG offset);
    // Waits for the completion routine to have run.
    NTSTATUS Wait();
    static NTSTATUS Done(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    std::vector<UCHAR> buffer_;
    PIRP irp_ = nullptr;
    PMDL mdl_ = nullptr;
    std::atomic<int> done_{0};
    NTSTATUS status_ = STATUS_PENDING;
};

// The engine and its disk.
class Engine {
public:
    // Bytes of one page.
    static constexpr ULONG kPage = 4096;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Makes a file of diskPages pages (filled by fill(page index, 4096-byte buffer)), an io_uring
    // disk over it and an engine of cachePages pages above; false with a message on failure.
    bool Create(ULONG diskPages, ULONG cachePages, ULONG extraPoolPages, void (*fill)(ULONG page, UCHAR* bytes));
    // Adds a second disk record (DiskTable slot 1) over the same file opened with O_DIRECT, so
    // that its reads reach the device rather than the host's page cache; false on failure.
    bool AddDirectDisk();
    // Writes back every dirty page, drops every page, frees the engine, the disks and the file.
    void Destroy();

    BlockCache* Cache() const { return cache_; }
    ChunkPool* Pool() const { return pool_; }
    PageCodec* Codec() const { return codec_; }
    DiskRecord* Record() { return &record_; }
    // The io_uring disk's device.
    PDEVICE_OBJECT Device() const;
    // The record and device of the O_DIRECT disk.
    DiskRecord* DirectRecord() { return &directRecord_; }
    PDEVICE_OBJECT DirectDevice() const;
    // Waits until the pool has at least blocks free blocks (its resize worker grows it).
    void WaitForFreeBlocks(ULONG blocks);
    // Answers the tag holding page, or null; the caller knows nothing else touches the cache.
    CacheTag* Find(ULONGLONG page);
    // Writes back every dirty page and waits for the writes.
    void Clean();

private:
    PhysPageSource* source_ = nullptr;
    ChunkPool* pool_ = nullptr;
    PageCodec* codec_ = nullptr;
    IrpList* irps_ = nullptr;
    BlockCache* cache_ = nullptr;
    DiskRecord* disks_[DiskTableSize] = {};
    DiskRecord record_{};
    std::unique_ptr<zyn::disk::UringDisk> disk_;
    DiskRecord directRecord_{};
    std::unique_ptr<zyn::disk::UringDisk> directDisk_;
    std::string path_;
};

}  // namespace rig
