// The engine for benchmarks: the same parts, wired the same way, as the engine's test fixture.
#include "engine_rig.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "disk/uringdisk.h"  // after the engine headers: the host system headers define BLOCK_SIZE
#include "frame/globals.h"
#include "memory/memoryinfo.h"
#include "memory/worker.h"

namespace rig {

namespace {

// Lets short kernel delays happen (throttles, retries) and skips the long fixed ones.
bool SkipLongDelays(ULONG milliseconds, PVOID) { return milliseconds >= 50; }

}  // namespace

// Makes the page buffer, one request and one MDL over that buffer once; every later send reuses
// these three instead of allocating per call.
PageRequest::PageRequest() : buffer_(Engine::kPage, 0)
{
    // ThroughCache moves the request into one of these locations itself before dispatch, so fewer
    // locations would leave less room for the calls below it.
    irp_ = IoAllocateIrp(3, FALSE);
    mdl_ = IoAllocateMdl(buffer_.data(), Engine::kPage, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl_);
}

PageRequest::~PageRequest()
{
    // Detaches whatever MDL the request holds before both are freed: it may be a caller's MDL left
    // by ThroughCache, which this object does not own, or mdl_, freed on the next line.
    irp_->MdlAddress = nullptr;
    IoFreeMdl(mdl_);
    IoFreeIrp(irp_);
}

// The Read parameters share their layout with the Write parameters, so the same two fields serve
// IRP_MJ_WRITE as well.
void PageRequest::Prepare(PIO_STACK_LOCATION location, UCHAR major, ULONGLONG offset)
{
    location->MajorFunction = major;
    location->Parameters.Read.Length = Engine::kPage;
    location->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    // Cleared before the request is sent, so Wait blocks until Done of this send sets it to 1
    // again.
    done_.store(0, std::memory_order_relaxed);
    status_ = STATUS_PENDING;
}

// The completion routine is set on the next location before the step, so it sits on the location
// the cache receives and Done runs when the cache completes the request.
NTSTATUS PageRequest::ThroughCache(BlockCache* cache, DiskRecord* disk, UCHAR major, ULONGLONG offset, UCHAR policy,
                                   PMDL mdl)
{
    IoReuseIrp(irp_, STATUS_SUCCESS);
    irp_->MdlAddress = mdl != nullptr ? mdl : mdl_;
    IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp_);
    Prepare(IoGetCurrentIrpStackLocation(irp_), major, offset);
    const NTSTATUS status = DispatchRequest(cache, irp_, disk, policy);
    // A status other than STATUS_PENDING is answered at once; only a pending request is waited
    // for.
    return status == STATUS_PENDING ? Wait() : status;
}

// Unlike ThroughCache, parameters go in the next location because IoCallDriver advances into it;
// the return value is ignored and Wait is always used, since Done runs on success, error and
// cancel alike.
NTSTATUS PageRequest::ToDevice(PDEVICE_OBJECT device, UCHAR major, ULONGLONG offset)
{
    IoReuseIrp(irp_, STATUS_SUCCESS);
    irp_->MdlAddress = mdl_;
    Prepare(IoGetNextIrpStackLocation(irp_), major, offset);
    IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp_);
    return Wait();
}

NTSTATUS PageRequest::Wait()
{
    // The acquire pairs with Done's release store, so status_ written before that store is seen
    // here.
    done_.wait(0, std::memory_order_acquire);
    return status_;
}

NTSTATUS PageRequest::Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* self = static_cast<PageRequest*>(context);
    self->status_ = irp->IoStatus.Status;
    self->done_.store(1, std::memory_order_release);
    self->done_.notify_one();
    // Stops completion here so the request is neither completed further nor freed and can be
    // reused by the next IoReuseIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

Engine::Engine() = default;
Engine::~Engine() = default;

PDEVICE_OBJECT Engine::Device() const { return disk_->Device(); }
// Only valid after AddDirectDisk has succeeded; before that directDisk_ is empty.
PDEVICE_OBJECT Engine::DirectDevice() const { return directDisk_->Device(); }

// Must follow Create, which sets path_ and record_.DiskLength; it fills slot 1 of the same disks_
// table Create handed to the request pool and the cache.
bool Engine::AddDirectDisk()
{
    zyn::disk::UringDiskOptions options;
    options.Path = path_;
    options.Direct = true;
    if (zyn::disk::UringDisk::Open(options, &directDisk_) != STATUS_SUCCESS) {
        std::fprintf(stderr, "engine_bench: could not open the file with O_DIRECT\n");
        return false;
    }
    directRecord_.DiskIndex = 1;
    directRecord_.TargetDevice = directDisk_->Device();
    directRecord_.DiskLength = record_.DiskLength;
    disks_[1] = &directRecord_;
    return true;
}

bool Engine::Create(ULONG diskPages, ULONG cachePages, ULONG extraPoolPages, void (*fill)(ULONG page, UCHAR* bytes))
{
    // mkstemp replaces the XXXXXX in place, so name holds the real path afterwards and path_ keeps
    // it for Destroy to unlink.
    char name[] = "/tmp/zyn-engine-benchXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("engine_bench: mkstemp");
        return false;
    }
    path_ = name;
    std::vector<UCHAR> page(kPage);
    for (ULONG i = 0; i < diskPages; i++) {
        fill(i, page.data());
        if (pwrite(fd, page.data(), kPage, static_cast<off_t>(i) * kPage) != static_cast<ssize_t>(kPage)) {
            std::perror("engine_bench: pwrite");
            close(fd);
            return false;
        }
    }
    close(fd);
    zyn::disk::UringDiskOptions options;
    options.Path = path_;
    if (zyn::disk::UringDisk::Open(options, &disk_) != STATUS_SUCCESS) {
        std::fprintf(stderr, "engine_bench: could not open the io_uring disk\n");
        return false;
    }

    // 2048 blocks make 1 MB, so a block is 512 bytes and a 4096-byte page is 8 blocks, the factor
    // used for poolChunks.
    constexpr ULONG kBlocksPerChunk = 2048;  // 1 MB chunks
    ZynMachineConfig machine = ZynMachineDefaults();
    machine.PhysicalMemoryMB = 1024;
    machine.AvailableMemoryMB = 800;
    machine.CommittedMemoryMB = 100;
    machine.Processors = 2;
    ZynMachineConfigure(machine);
    ZynResetRecords();
    ZynParameters.BlocksPerChunk = kBlocksPerChunk;
    ZynParameters.MaxPAEMemMB = 0;
    ZynParameters.MaxCacheSizePages = cachePages;
    ZynParameters.EstimatedCompressionRatio = 2;
    ZynParameters.PageTrimGoal = 128;
    // Delays of 50 ms or more are skipped; shorter ones still happen.
    ZynSetDelayObserver(SkipLongDelays, nullptr);
    if (!NT_SUCCESS(MemoryInfoInit())) {
        std::fprintf(stderr, "engine_bench: no memory information\n");
        return false;
    }
    source_ = PhysPageSourceCreate();
    // Twice the cache pages plus the extra pages, in blocks, in whole chunks, plus 2 chunks
    // because the division rounds down: cachePages 1000, extra 0 gives 16000 / 2048 = 7, so 9
    // chunks.
    const ULONG poolChunks = (cachePages * 2 + extraPoolPages) * 8 / kBlocksPerChunk + 2;
    pool_ = source_ == nullptr ? nullptr : ChunkPoolCreate(poolChunks, kBlocksPerChunk, 2, 1000, source_);
    codec_ = PageCodecCreate();
    irps_ = IrpListCreate(disks_);
    if (pool_ == nullptr || codec_ == nullptr || irps_ == nullptr) {
        std::fprintf(stderr, "engine_bench: could not build the page source, pool, codec or request pool\n");
        return false;
    }
    cache_ = BlockCacheCreate(pool_, codec_, irps_, disks_);
    if (cache_ == nullptr) {
        std::fprintf(stderr, "engine_bench: could not build the cache\n");
        return false;
    }
    // Published in the global that other code reads, and cleared again in Destroy before the cache
    // is freed.
    ZynBlockCache = cache_;
    cache_->CachingEnabled = 1;
    record_.DiskIndex = 0;
    record_.TargetDevice = disk_->Device();
    record_.DiskLength = static_cast<ULONGLONG>(diskPages) * kPage;
    disks_[0] = &record_;
    // Waits until at least two chunks of blocks are free before the engine is used.
    WaitForFreeBlocks(2 * kBlocksPerChunk);
    return true;
}

// Caching is turned off before flushing, so the purge does not race new pages coming in; the parts
// are then freed in reverse order of creation, the disks after the cache that sends to them.
void Engine::Destroy()
{
    if (cache_ != nullptr) {
        cache_->CachingEnabled = 0;
        FlushAndPurgeAll(cache_);
    }
    ZynBlockCache = nullptr;
    BlockCacheDestroy(cache_);
    IrpListDestroy(irps_);
    PageCodecDestroy(codec_);
    ChunkPoolDestroy(pool_);
    PhysPageSourceDestroy(source_);
    disk_.reset();
    directDisk_.reset();
    ZynSetDelayObserver(nullptr, nullptr);
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

void Engine::WaitForFreeBlocks(ULONG blocks)
{
    // At most 5000 rounds of 1 ms, about 5 seconds, signalling the resize worker each time; it
    // returns silently if the goal is not reached.
    for (int i = 0; i < 5000 && ChunkPoolFreeBlocks(pool_) < blocks; i++) {
        // A compare-exchange with null as both the new value and the comparand never changes the
        // field, so this is an interlocked read of the current worker.
        SignalWorker(static_cast<Worker*>(InterlockedCompareExchangePointer(
            reinterpret_cast<PVOID volatile*>(&pool_->ResizeWorker), nullptr, nullptr)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CacheTag* Engine::Find(ULONGLONG page)
{
    // Page 3 is offset 12288; the bin comes from the low 32 bits only, while the lookup gets the
    // low and high halves.
    const ULONGLONG offset = page * kPage;
    const ULONG bin = BinIndex(cache_, static_cast<ULONG>(offset));
    LockBin(cache_, bin);
    CacheTag* tag = LookupTag(cache_, static_cast<ULONG>(offset), static_cast<ULONG>(offset >> 32), 0);
    // The tag is returned after the bin is unlocked, so it stays valid only while nothing else
    // touches the cache.
    UnlockBin(cache_, bin);
    return tag;
}

void Engine::Clean()
{
    FlushAll(cache_);
    // Polls for up to about 10 seconds until no flush request is outstanding and no tag is dirty.
    for (int i = 0; i < 10000 && (cache_->OutstandingFlushIrps != 0 || ZynStatistics.DirtyTags != 0); i++) {
        // Every 100th round issues FlushAll again for pages still dirty.
        if (i % 100 == 99) {
            FlushAll(cache_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace rig
