// A small machine with a chunk pool, codec, request pool and cache, a scriptable memory disk
// below it, and helpers that send reads and writes through DispatchRequest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drv/pooltags.h"
#include "engine/engine.h"
#include "frame/globals.h"
#include "km/kernel.h"
#include "memory/chunkpool.h"
#include "memory/codec.h"
#include "memory/memoryinfo.h"
#include "memory/physpagesource.h"
#include "memory/worker.h"

// One request the memory disk received.
struct DiskRequest {
    UCHAR Major;
    ULONGLONG Offset;
    ULONG Length;
};

// A disk of memory that completes requests inline, or holds them until the test releases
// them, and fails those a predicate picks.
class MemoryDisk {
public:
    explicit MemoryDisk(ULONGLONG bytes) : data_(bytes, 0)
    {
        // The counter is shared by every disk, so up to 26 disks alive at once get different
        // driver names.
        static std::atomic<int> serial{0};
        std::u16string name = u"MemDisk" + std::u16string(1, static_cast<char16_t>(u'A' + serial++ % 26));
        EXPECT_EQ(ZynIoCreateDriver(name.c_str(), &driver_), STATUS_SUCCESS);
        // Only reads and writes are routed to Dispatch.
        driver_->MajorFunction[IRP_MJ_READ] = Dispatch;
        driver_->MajorFunction[IRP_MJ_WRITE] = Dispatch;
        // The device extension holds just a pointer back to this object, which Dispatch reads to
        // find its disk.
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(MemoryDisk*), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device_), STATUS_SUCCESS);
        *static_cast<MemoryDisk**>(device_->DeviceExtension) = this;
        // The device is marked as done initializing, and IRPs sent to it need a single stack
        // location.
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        device_->StackSize = 1;
    }
    ~MemoryDisk()
    {
        // Held requests are completed before the device and driver go away.
        ReleaseAll();
        IoDeleteDevice(device_);
        ZynIoUnloadDriver(driver_);
    }

    PDEVICE_OBJECT Device() const { return device_; }
    std::vector<UCHAR>& Data() { return data_; }

    // Requests received so far (and forgets them).
    std::vector<DiskRequest> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<DiskRequest> taken;
        // Swapping with an empty vector hands over the log and leaves it empty in one step under
        // the lock.
        taken.swap(log_);
        return taken;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return log_.size();
    }
    // While on, requests wait until Release.
    void Hold(bool on)
    {
        std::lock_guard<std::mutex> guard(lock_);
        hold_ = on;
    }
    size_t Held()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return held_.size();
    }
    // Completes the oldest held request (or the newest when newest is true); false when none.
    bool Release(bool newest = false)
    {
        // The IRP is taken off the queue under lock_ but completed after the lock is dropped.
        // Finish locks lock_ itself, and std::mutex is not recursive.
        PIRP irp = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (held_.empty()) {
                return false;
            }
            if (newest) {
                irp = held_.back();
                held_.pop_back();
            } else {
                irp = held_.front();
                held_.pop_front();
            }
        }
        Finish(irp);
        return true;
    }
    void ReleaseAll()
    {
        // Holding is switched off first, so requests sent while the queue drains complete inline
        // instead of joining it.
        Hold(false);
        while (Release()) {
        }
    }
    // While on, a read takes the disk's bytes when it arrives, even when it completes later (a
    // read and a write in flight together may meet the data in either order on a real disk).
    void ReadAtArrival(bool on)
    {
        std::lock_guard<std::mutex> guard(lock_);
        readAtArrival_ = on;
    }
    // Requests for which fail answers true complete with status.
    void FailWhen(std::function<bool(const DiskRequest&)> fail, NTSTATUS status = STATUS_IO_DEVICE_ERROR)
    {
        std::lock_guard<std::mutex> guard(lock_);
        fail_ = std::move(fail);
        failStatus_ = status;
    }

private:
    // Every request is logged on arrival, including those later held or failed, so Count and Take
    // see them at once.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        MemoryDisk* disk = *static_cast<MemoryDisk**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        {
            std::lock_guard<std::mutex> guard(disk->lock_);
            disk->log_.push_back({stack->MajorFunction, static_cast<ULONGLONG>(stack->Parameters.Read.ByteOffset.QuadPart),
                                  stack->Parameters.Read.Length});
            if (disk->hold_) {
                // With read-at-arrival on, a held read copies the disk's bytes now. A write
                // completed after it cannot change what the read returns.
                if (disk->readAtArrival_ && stack->MajorFunction == IRP_MJ_READ) {
                    disk->CopyOut(irp);
                }
                // Marking the IRP pending before returning STATUS_PENDING lets Release complete it
                // later.
                IoMarkIrpPending(irp);
                disk->held_.push_back(irp);
                return STATUS_PENDING;
            }
        }
        // lock_ is dropped before Finish, which takes it again.
        return disk->Finish(irp);
    }

    // Copies the disk's bytes into a read's buffer now and marks the read as served.
    void CopyOut(PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const ULONGLONG offset = static_cast<ULONGLONG>(stack->Parameters.Read.ByteOffset.QuadPart);
        auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority));
        std::lock_guard<std::mutex> guard(dataLock_);
        // CopyOut takes dataLock_ while Dispatch holds lock_, and Finish never holds both, so the
        // two locks are always taken in one order.
        std::memcpy(buffer, data_.data() + offset, stack->Parameters.Read.Length);
        // The IRP is recorded so that Finish completes this read without copying a second time.
        early_.push_back(irp);
    }

    NTSTATUS Finish(PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const DiskRequest request{stack->MajorFunction, static_cast<ULONGLONG>(stack->Parameters.Read.ByteOffset.QuadPart),
                                  stack->Parameters.Read.Length};
        NTSTATUS status = STATUS_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The predicate is read under lock_ because FailWhen may replace it from another
            // thread.
            if (fail_ && fail_(request)) {
                status = failStatus_;
            }
        }
        if (status == STATUS_SUCCESS) {
            auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority));
            std::lock_guard<std::mutex> guard(dataLock_);
            // A request reaching past the disk's end moves no bytes and fails with
            // STATUS_END_OF_FILE. On the fixture's 8 MB disk, 4096 bytes at offset 8 MB minus 2048
            // fail this way.
            if (request.Offset + request.Length > data_.size()) {
                status = STATUS_END_OF_FILE;
            } else if (request.Major == IRP_MJ_READ) {
                // A read already served on arrival is only removed from early_.
                auto early = std::find(early_.begin(), early_.end(), irp);
                if (early != early_.end()) {
                    early_.erase(early);
                } else {
                    std::memcpy(buffer, data_.data() + request.Offset, request.Length);
                }
            } else {
                std::memcpy(data_.data() + request.Offset, buffer, request.Length);
            }
        }
        irp->IoStatus.Status = status;
        // Information reports the full length on success and 0 on failure.
        irp->IoStatus.Information = NT_SUCCESS(status) ? request.Length : 0;
        // Completion runs the requester's completion routine on this thread, inline for requests
        // that were never held.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    std::vector<UCHAR> data_;
    std::mutex dataLock_;          // guards data_ and early_
    std::vector<PIRP> early_;      // reads that took their bytes on arrival
    bool readAtArrival_ = false;
    std::mutex lock_;
    std::vector<DiskRequest> log_;
    std::deque<PIRP> held_;
    bool hold_ = false;
    std::function<bool(const DiskRequest&)> fail_;
    NTSTATUS failStatus_ = STATUS_IO_DEVICE_ERROR;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// One incoming read or write as the disk filter would hand it over.
class Request {
public:
    // A zero-length request still gets a one-byte buffer so Data points at real storage, but no
    // MDL is built for it.
    Request(UCHAR major, ULONGLONG offset, ULONG length) : buffer_(length == 0 ? 1 : length, 0)
    {
        irp_ = IoAllocateIrp(3, FALSE);
        if (length != 0) {
            PMDL mdl = IoAllocateMdl(buffer_.data(), length, FALSE, FALSE, irp_);
            MmBuildMdlForNonPagedPool(mdl);
        }
        // The completion routine is set first, then the IRP steps into its first stack location,
        // which holds the parameters the cache reads as the current location.
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp_);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = major;
        stack->Parameters.Read.Length = length;
        // The Read parameter block also serves writes, because the read and write blocks have the
        // same layout.
        stack->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    }
    ~Request()
    {
        // The MDL was allocated against this IRP, so it is found through MdlAddress.
        if (irp_->MdlAddress != nullptr) {
            IoFreeMdl(irp_->MdlAddress);
        }
        IoFreeIrp(irp_);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    PIRP Irp() const { return irp_; }
    UCHAR* Data() { return buffer_.data(); }
    bool IsDone() const { return done_.load(); }
    // Waits for completion; false when it did not come within a few seconds.
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The wait is bounded at 10 seconds, so a lost completion fails the test instead of
        // hanging it. The predicate also guards against spurious wakeups.
        return cv_.wait_for(guard, std::chrono::seconds(10), [this] { return done_.load(); });
    }
    NTSTATUS Status() const { return status_; }
    ULONG_PTR Information() const { return information_; }

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<Request*>(context);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->status_ = irp->IoStatus.Status;
        self->information_ = irp->IoStatus.Information;
        // The results are stored under lock_ before done_ is set and waiters are woken, so Wait
        // sees them once it returns.
        self->done_ = true;
        self->cv_.notify_all();
        // STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP. The IRP
        // stays owned by this object and is freed in its destructor.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    std::vector<UCHAR> buffer_;
    PIRP irp_ = nullptr;
    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

// Lets short kernel delays happen (throttles, retries) and skips the long fixed ones.
inline bool SkipLongDelays(ULONG milliseconds, PVOID) { return milliseconds >= 50; }

class EngineFixture : public ::testing::Test {
protected:
    static constexpr ULONG kBlocksPerChunk = 64;      // 32 KB chunks
    static constexpr ULONG kCachePages = 512;         // 2 MB: 128 bins
    static constexpr ULONGLONG kDiskBytes = 8 << 20;  // 2048 pages: 16 per bin

    void SetUp() override
    {
        // The machine figures and parameters are set before anything is created, because the
        // creators read them; BlockCacheCreate, for one, sizes its table from MaxCacheSizePages.
        ZynMachineConfig machine = ZynMachineDefaults();
        machine.PhysicalMemoryMB = 512;
        machine.AvailableMemoryMB = 400;
        machine.CommittedMemoryMB = 100;
        machine.Processors = 4;
        ZynMachineConfigure(machine);
        ZynResetRecords();
        ZynParameters.BlocksPerChunk = kBlocksPerChunk;
        ZynParameters.MaxPAEMemMB = 0;
        ZynParameters.MaxCacheSizePages = kCachePages;
        ZynParameters.EstimatedCompressionRatio = 2;
        ZynParameters.PageTrimGoal = 128;
        // Delays of 50 ms or more are skipped in every test unless a test installs its own
        // observer.
        ZynSetDelayObserver(SkipLongDelays, nullptr);
        ASSERT_TRUE(NT_SUCCESS(MemoryInfoInit()));
        source_ = PhysPageSourceCreate();
        ASSERT_NE(source_, nullptr);
        // The pool is built from the limits declared below and draws its chunks from source_.
        pool_ = ChunkPoolCreate(poolMaxChunks_, kBlocksPerChunk, poolMinFreeChunks_, poolMaxFreeChunks_, source_);
        ASSERT_NE(pool_, nullptr);
        codec_ = PageCodecCreate();
        ASSERT_NE(codec_, nullptr);
        // disks_ is cleared before the list and cache receive it. AddDisk later fills slot 0 of
        // the same array.
        std::memset(disks_, 0, sizeof(disks_));
        irps_ = IrpListCreate(disks_);
        ASSERT_NE(irps_, nullptr);
        cache_ = BlockCacheCreate(pool_, codec_, irps_, disks_);
        ASSERT_NE(cache_, nullptr);
        // The cache is also published in the global ZynBlockCache, which teardown clears before
        // destroying the cache.
        ZynBlockCache = cache_;
        cache_->CachingEnabled = 1;
        disk_ = std::make_unique<MemoryDisk>(kDiskBytes);
        AddDisk(&record_, 0, disk_.get(), kDiskBytes);
        // Tests start only once the pool holds its minimum of free blocks: 6 chunks of 64, or 384.
        WaitForFreeBlocks(poolMinFreeChunks_ * kBlocksPerChunk);
    }

    void TearDown() override
    {
        // Background threads are stopped before teardown flushes the cache.
        BackgroundThreadsDestroy(threads_);
        if (cache_ != nullptr) {
            // Held disk requests are completed first, so none is outstanding when the flush runs
            // and the counters are checked.
            disk_->ReleaseAll();
            // Caching is switched off before FlushAndPurgeAll. Afterwards every counter must be
            // back to zero: no tags, no outstanding IRPs, no extra contexts, no blocks.
            cache_->CachingEnabled = 0;
            FlushAndPurgeAll(cache_);
            EXPECT_EQ(ZynStatistics.ActiveTags, 0);
            EXPECT_EQ(ZynStatistics.DirtyTags, 0);
            EXPECT_EQ(cache_->OutstandingIoIrps, 0);
            EXPECT_EQ(cache_->OutstandingFlushIrps, 0);
            EXPECT_EQ(ZynStatistics.IrpCurrentOutstandingAllocations, 0);
            EXPECT_EQ(irps_->ExtraContexts, 0);
            EXPECT_EQ(ZynStatistics.ActiveBlocks, 0) << "every block of every page is back";
        }
        // Objects are destroyed in the reverse order of their creation, with the disk last, after
        // everything that could send it requests.
        ZynBlockCache = nullptr;
        BlockCacheDestroy(cache_);
        IrpListDestroy(irps_);
        PageCodecDestroy(codec_);
        ChunkPoolDestroy(pool_);
        PhysPageSourceDestroy(source_);
        disk_.reset();
        ZynSetDelayObserver(nullptr, nullptr);
        ZynPoolClearFaults();
        // Every pool tag the engine uses must have no live allocation left. The tag's four bytes
        // are printed as text in the failure message.
        for (ULONG tag : {TAG_BLOCK_CACHE, TAG_BIN_TABLE, TAG_LOCK_COUNTERS, TAG_BIN_MASK, TAG_IRP_LIST, TAG_IRP_CONTEXT,
                          TAG_IRP_CONTEXT_EXTRA, TAG_IRP_BUFFER, TAG_IRP_BUFFER_EXTRA, TAG_BACKGROUND,
                          ZYN_TAG_IO_MDL}) {
            EXPECT_EQ(ZynPoolQueryTag(tag).Allocations, 0) << "leak of tag " << std::string(reinterpret_cast<char*>(&tag), 4);
        }
    }

    void AddDisk(DiskRecord* record, ULONG index, MemoryDisk* disk, ULONGLONG length)
    {
        // The record is zeroed, its index, target device and length are set, and it is stored in
        // disks_ at that index.
        std::memset(static_cast<void*>(record), 0, sizeof(DiskRecord));
        record->DiskIndex = index;
        record->TargetDevice = disk->Device();
        record->DiskLength = length;
        disks_[index] = record;
    }

    // Stops the pool's resize worker: chunks come and go only when the test says.
    void StopResizeWorker()
    {
        // The worker pointer is swapped to null atomically, so WaitForFreeBlocks afterwards finds
        // no worker to signal.
        auto* worker = static_cast<Worker*>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pool_->ResizeWorker), nullptr));
        StopWorker(worker);
    }
    void WaitForFreeBlocks(ULONG blocks)
    {
        // The loop polls up to 5000 times, 1 ms apart, signalling the resize worker each time. It
        // returns quietly if the count is still short.
        for (int i = 0; i < 5000 && ChunkPoolFreeBlocks(pool_) < blocks; i++) {
            // A compare-exchange with null as both values reads the pointer atomically without
            // changing it.
            SignalWorker(static_cast<Worker*>(InterlockedCompareExchangePointer(
                reinterpret_cast<PVOID volatile*>(&pool_->ResizeWorker), nullptr, nullptr)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Sends a request and waits for it; answers its status.
    NTSTATUS Io(UCHAR major, ULONGLONG offset, UCHAR* buffer, ULONG length, UCHAR policy)
    {
        Request request(major, offset, length);
        if (major == IRP_MJ_WRITE) {
            std::memcpy(request.Data(), buffer, length);
        }
        // Every request is expected to go pending and then complete. A read's bytes are copied
        // back only when it succeeded.
        EXPECT_EQ(DispatchRequest(cache_, request.Irp(), &record_, policy), STATUS_PENDING);
        EXPECT_TRUE(request.Wait());
        if (major == IRP_MJ_READ && NT_SUCCESS(request.Status())) {
            std::memcpy(buffer, request.Data(), length);
        }
        return request.Status();
    }
    std::vector<UCHAR> Read(ULONGLONG offset, ULONG length, UCHAR policy)
    {
        std::vector<UCHAR> data(length);
        EXPECT_EQ(Io(IRP_MJ_READ, offset, data.data(), length, policy), STATUS_SUCCESS);
        return data;
    }
    void Write(ULONGLONG offset, const std::vector<UCHAR>& data, UCHAR policy)
    {
        // A copy is sent because Io takes a mutable buffer.
        std::vector<UCHAR> copy = data;
        EXPECT_EQ(Io(IRP_MJ_WRITE, offset, copy.data(), static_cast<ULONG>(copy.size()), policy), STATUS_SUCCESS);
    }
    // Starts a request without waiting for it.
    std::unique_ptr<Request> Start(UCHAR major, ULONGLONG offset, const std::vector<UCHAR>& data, UCHAR policy)
    {
        // Unlike Io, the Request is handed to the caller, who must keep it alive until it
        // completes.
        auto request = std::make_unique<Request>(major, offset, static_cast<ULONG>(data.size()));
        if (major == IRP_MJ_WRITE) {
            std::memcpy(request->Data(), data.data(), data.size());
        }
        EXPECT_EQ(DispatchRequest(cache_, request->Irp(), &record_, policy), STATUS_PENDING);
        return request;
    }

    // Bytes of a recognisable pattern.
    static std::vector<UCHAR> Pattern(ULONG length, UCHAR seed)
    {
        std::vector<UCHAR> data(length);
        for (ULONG i = 0; i < length; i++) {
            // Byte i is seed * 31 + i * 7 + i / 512, taken mod 256, so each 512-byte piece is
            // shifted by one. For seed 1, byte 0 is 31 and byte 512 is 32.
            data[i] = static_cast<UCHAR>(seed * 31 + i * 7 + (i >> 9));
        }
        return data;
    }
    // Fills the disk with a pattern that differs per page.
    void FillDisk()
    {
        for (ULONGLONG i = 0; i < kDiskBytes; i++) {
            // Byte i is (i / 4096) * 13 + i, taken mod 256. Byte 0 of page 1, at offset 4096, is
            // 13.
            disk_->Data()[i] = static_cast<UCHAR>((i >> 12) * 13 + i);
        }
    }
    // The range must lie within the 8 MB disk.
    std::vector<UCHAR> DiskBytes(ULONGLONG offset, ULONG length)
    {
        return std::vector<UCHAR>(disk_->Data().begin() + static_cast<ptrdiff_t>(offset),
                                  disk_->Data().begin() + static_cast<ptrdiff_t>(offset + length));
    }
    CacheTag* Find(ULONGLONG page)
    {
        // The tag keyed by the offset's low and high words on disk 0 is found under its bin lock.
        // The pointer is returned after the lock is dropped.
        const ULONG bin = BinIndex(cache_, static_cast<ULONG>(page));
        LockBin(cache_, bin);
        CacheTag* tag = LookupTag(cache_, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), 0);
        UnlockBin(cache_, bin);
        return tag;
    }
    UCHAR StateOf(ULONGLONG page)
    {
        const ULONG bin = BinIndex(cache_, static_cast<ULONG>(page));
        LockBin(cache_, bin);
        CacheTag* tag = LookupTag(cache_, static_cast<ULONG>(page), static_cast<ULONG>(page >> 32), 0);
        // When no tag matches, the page reads as TagFree.
        const UCHAR state = tag == nullptr ? static_cast<UCHAR>(TagFree) : tag->State;
        UnlockBin(cache_, bin);
        return state;
    }

    // The chunk pool's limits (a test may change them before SetUp).
    ULONG poolMaxChunks_ = kCachePages * 8 / kBlocksPerChunk;
    ULONG poolMinFreeChunks_ = 6;
    ULONG poolMaxFreeChunks_ = 1000;
    PhysPageSource* source_ = nullptr;
    ChunkPool* pool_ = nullptr;
    PageCodec* codec_ = nullptr;
    IrpList* irps_ = nullptr;
    BlockCache* cache_ = nullptr;
    BackgroundThreads* threads_ = nullptr;
    // The array is indexed by DiskIndex, and only slot 0 is filled, with record_.
    DiskRecord* disks_[DiskTableSize];
    DiskRecord record_{};
    std::unique_ptr<MemoryDisk> disk_;
};
