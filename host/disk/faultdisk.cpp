// The fault disk: failures decided on arrival, held requests sent down by a worker thread.
#include "disk/faultdisk.h"
#include "disk/reordergroup.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zyn::disk {

namespace {

// How long a reorder group may stop growing before TakeReorderedGroup lets it go as it is.
inline constexpr std::chrono::milliseconds kGroupPatience{10};

bool Overlaps(const std::vector<ByteRange>& ranges, ULONGLONG offset, ULONG length)
{
    for (const ByteRange& range : ranges) {
        // Ranges are half-open [Begin, End): against [4096, 8192) a request at 8192 misses, while
        // one at 7680 for 1024 bytes overlaps.
        if (offset < range.End && range.Begin < offset + length) {
            return true;
        }
    }
    return false;
}

}  // namespace

NTSTATUS FaultDisk::Wrap(std::unique_ptr<DiskDevice> below, const FaultPlan& plan, std::unique_ptr<FaultDisk>* disk)
{
    if (below == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_ptr<FaultDisk> made(new FaultDisk());
    const ULONGLONG length = below->Length();
    // Read before below is moved; the new device is made one location deeper so SendDown has a
    // location for the disk below.
    const CHAR stackSize = below->Device()->StackSize;
    made->below_ = std::move(below);
    made->plan_ = plan;
    // Delay or reorder forces every request through the worker queue; the fixed seed makes the
    // draws repeat for the same order of requests.
    made->queueAll_ = plan.DelayMs != 0 || plan.Reorder > 1;
    made->random_.seed(plan.Seed);
    NTSTATUS status = made->CreateDevice(u"ZynFaultDisk", nullptr, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    made->Device()->StackSize = static_cast<CHAR>(stackSize + 1);
    // The worker starts only once the device exists; it uses a raw pointer, which is sound because
    // the destructor joins it before the object goes.
    made->worker_ = std::thread([raw = made.get()] { raw->WorkerLoop(); });
    *disk = std::move(made);
    return STATUS_SUCCESS;
}

FaultDisk::~FaultDisk()
{
    if (worker_.joinable()) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            // The order matters: stopping_ is set only after queued_ reaches 0, so held requests
            // are carried before the worker exits.
            plan_.Reorder = 0;  // what is left goes down as it is
            changed_.notify_all();
            changed_.wait(guard, [this] { return queued_ == 0; });
            stopping_ = true;
            changed_.notify_all();
        }
        worker_.join();
    }
    below_.reset();  // waits for what it has in flight
    DeleteDevice();
}

FaultCounts FaultDisk::Counts()
{
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
}

NTSTATUS FaultDisk::StartTransfer(PIRP irp, const Transfer& transfer) { return Start(irp, transfer); }

NTSTATUS FaultDisk::StartFlush(PIRP irp) { return Start(irp, Transfer{IRP_MJ_FLUSH_BUFFERS, 0, 0, nullptr}); }

// Checked on every request, so faults switch on and off as the file appears and disappears.
bool FaultDisk::Active() const { return plan_.WhileFile.empty() || ::access(plan_.WhileFile.c_str(), F_OK) == 0; }

bool FaultDisk::DrawLocked(double rate)
{
    // A rate of 0 or less draws nothing; since the fraction is below 1, a rate of 1 always fails
    // and 0.25 fails about one time in four.
    if (rate <= 0) {
        return false;
    }
    // 53 random bits as a fraction in [0, 1).
    return static_cast<double>(random_() >> 11) * 0x1.0p-53 < rate;
}

NTSTATUS FaultDisk::DecideLocked(const Transfer& transfer)
{
    bool fail = false;
    switch (transfer.Major) {
    case IRP_MJ_READ:
        // Byte-range rules short-circuit the draw, so a request in a failing range takes no random
        // number.
        fail = Overlaps(plan_.ReadFail, transfer.Offset, transfer.Length) || DrawLocked(plan_.ReadFailRate);
        counts_.FailedReads += fail ? 1 : 0;
        break;
    case IRP_MJ_WRITE:
        fail = Overlaps(plan_.WriteFail, transfer.Offset, transfer.Length) || DrawLocked(plan_.WriteFailRate);
        counts_.FailedWrites += fail ? 1 : 0;
        break;
    default:
        fail = plan_.FlushFail || DrawLocked(plan_.FlushFailRate);
        counts_.FailedFlushes += fail ? 1 : 0;
        break;
    }
    return fail ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS FaultDisk::Start(PIRP irp, const Transfer& transfer)
{
    // While inactive, requests go straight down with no decision, draw or queueing.
    if (!Active()) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            counts_.Passed++;
        }
        return SendDown(irp);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        const NTSTATUS status = DecideLocked(transfer);
        // Only successes without delay or reorder go down in the caller's call, after lock_ is
        // released; failures always go through the worker.
        if (NT_SUCCESS(status) && !queueAll_) {
            counts_.Passed++;
        } else {
            // The worker may carry the request before this routine returns: mark it first.
            IoMarkIrpPending(irp);
            // A DelayMs of 0 makes the request due at once.
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan_.DelayMs);
            queue_.push_back(Pending{irp, transfer.Major, status, due});
            queued_++;
            counts_.Held++;
            changed_.notify_all();
            return STATUS_PENDING;
        }
    }
    return SendDown(irp);
}

NTSTATUS FaultDisk::SendDown(PIRP irp)
{
    // The disk below sees the same parameters; no completion routine is set.
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(below_->Device(), irp);
}

void FaultDisk::Carry(const Pending& pending)
{
    if (NT_SUCCESS(pending.Status)) {
        SendDown(pending.Irp);
    } else {
        // Failed requests reach nothing below and complete with no data.
        CompleteAtDispatch(pending.Irp, pending.Status, 0);
    }
}

void FaultDisk::WorkerLoop()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (queue_.empty()) {
            changed_.wait(guard);
            continue;
        }
        std::vector<Pending> group;
        if (!TakeReorderedGroup(
                guard, changed_, queue_, kGroupPatience, [this] { return plan_.Reorder; }, [this] { return stopping_; },
                &group)) {
            // Without a group the loop starts over, rechecking stopping_ and the queue.
            continue;
        }
        for (const Pending& pending : group) {
            // Stopping waits for the queue to empty first, so the wait ends by the due time.
            changed_.wait_until(guard, pending.Due, [] { return false; });
            // The wait, with a never-true predicate, only sleeps until due while releasing lock_,
            // so Start can queue meanwhile.
            counts_.Passed += NT_SUCCESS(pending.Status) ? 1 : 0;
            // lock_ is dropped while carrying, so new requests can be queued during it; queued_
            // falls only after the carry, which is what the destructor waits for.
            guard.unlock();
            Carry(pending);
            guard.lock();
            queued_--;
            changed_.notify_all();
        }
    }
}

}  // namespace zyn::disk
