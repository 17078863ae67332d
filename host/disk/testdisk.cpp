// The test disk: faults chosen on arrival, data moved at completion.
#include "disk/testdisk.h"
#include "disk/reordergroup.h"

#include <algorithm>
#include <cstring>

namespace zyn::disk {

namespace {

// How long a partial reorder group waits for the queue to grow before it goes as it is.
inline constexpr std::chrono::milliseconds kGroupPatience{50};

}  // namespace

NTSTATUS TestDisk::Create(ULONGLONG length, std::unique_ptr<TestDisk>* disk, const char16_t* deviceName)
{
    if (length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_ptr<TestDisk> made(new TestDisk());
    // data_ is filled before the device exists, so every request that arrives finds the disk's
    // bytes already there.
    made->data_.assign(length, 0);
    NTSTATUS status = made->CreateDevice(u"ZynTestDisk", deviceName, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The worker starts only after the device is made. Its raw pointer stays valid because the
    // destructor joins the thread first.
    made->worker_ = std::thread([raw = made.get()] { raw->WorkerLoop(); });
    *disk = std::move(made);
    return STATUS_SUCCESS;
}

TestDisk::~TestDisk()
{
    if (worker_.joinable()) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Held requests join the queue in held order, oldest first, each due now so none waits
            // out the delay.
            for (Pending& pending : held_) {
                pending.Due = std::chrono::steady_clock::now();
                queue_.push_back(pending);
            }
            held_.clear();
            // A window of 0 makes the worker take one request at a time, and the notify wakes it
            // from any wait for a group to fill.
            window_ = 0;
            changed_.notify_all();
            // stopping_ is set only after every outstanding request is done, including inline ones
            // on other threads and queued ones still short of their Due time, so the worker never
            // quits with work left.
            changed_.wait(guard, [this] { return outstanding_ == 0; });
            stopping_ = true;
            changed_.notify_all();
        }
        worker_.join();
    }
    DeleteDevice();
}

void TestDisk::SetCompletion(Completion mode)
{
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
}

void TestDisk::SetDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only requests that arrive or are released later get the new delay; queued ones keep the Due
    // they already have.
    delay_ = delay;
}

void TestDisk::SetReorderWindow(ULONG window)
{
    std::lock_guard<std::mutex> guard(lock_);
    window_ = window;
    changed_.notify_all();
}

void TestDisk::AddFault(const Fault& fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(fault);
}

void TestDisk::ClearFaults()
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

size_t TestDisk::HeldCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

bool TestDisk::WaitForHeld(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return held_.size() >= count; });
}

void TestDisk::ReleaseHeld(const std::vector<size_t>& order)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<size_t> chosen = order;
    // An empty order turns into the held indexes from last to first: with three held, {2, 1, 0}.
    if (chosen.empty()) {
        for (size_t i = held_.size(); i > 0; --i) {
            chosen.push_back(i - 1);
        }
    }
    // Each index is taken at most once, so repeats and out-of-range indexes are skipped: with two
    // held, {1, 1, 5} queues only index 1 and leaves index 0 held.
    std::vector<bool> released(held_.size(), false);
    // Every request released in one call gets one due time, counted from the release, not from
    // arrival.
    const auto due = std::chrono::steady_clock::now() + delay_;
    for (size_t index : chosen) {
        if (index < held_.size() && !released[index]) {
            released[index] = true;
            Pending pending = held_[index];
            pending.Due = due;
            queue_.push_back(pending);
        }
    }
    // The requests that stay keep their order but are renumbered from 0, so a later call's indexes
    // refer to the shorter list.
    std::vector<Pending> kept;
    for (size_t i = 0; i < held_.size(); ++i) {
        if (!released[i]) {
            kept.push_back(held_[i]);
        }
    }
    held_ = std::move(kept);
    changed_.notify_all();
}

bool TestDisk::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    // outstanding_ rises in Start and falls at the end of Carry, so held requests and inline
    // completions still running count.
    return changed_.wait_for(guard, timeout, [this] { return outstanding_ == 0; });
}

std::vector<LoggedRequest> TestDisk::Log()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

NTSTATUS TestDisk::StartTransfer(PIRP irp, const Transfer& transfer) { return Start(irp, transfer); }

NTSTATUS TestDisk::StartFlush(PIRP irp) { return Start(irp, Transfer{IRP_MJ_FLUSH_BUFFERS, 0, 0, nullptr}); }

NTSTATUS TestDisk::FaultStatusLocked(const Transfer& transfer, ULONG sequence)
{
    // Faults are tried in the order they were added and the first match decides; later matching
    // faults are not used up.
    for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
        const bool majorMatches = fault->Major == kAnyMajor || fault->Major == transfer.Major;
        const bool nthMatches = fault->Nth == 0 || fault->Nth == sequence;
        // A flush touches the whole disk; a transfer its own bytes.
        const ULONGLONG first = transfer.Major == IRP_MJ_FLUSH_BUFFERS ? 0 : transfer.Offset;
        const ULONGLONG end = transfer.Major == IRP_MJ_FLUSH_BUFFERS ? Length() : transfer.Offset + transfer.Length;
        // Half-open overlap: the transfer [4096, 8192) meets the fault [4095, 4097) because 4096 <
        // 4097 and 4095 < 8192, but a fault [0, 4096) misses it.
        const bool rangeMatches = first < fault->End && fault->Begin < end;
        if (majorMatches && nthMatches && rangeMatches) {
            const NTSTATUS status = fault->Status;
            // Times counts down on each match and the fault is erased at zero; the return right
            // after keeps the invalid iterator unused.
            if (fault->Times != 0 && --fault->Times == 0) {
                faults_.erase(fault);
            }
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestDisk::Start(PIRP irp, const Transfer& transfer)
{
    Completion mode;
    Pending pending{irp, transfer, 0, {}};
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The sequence is the request's 1-based place in the log, the number Fault::Nth is
        // compared with.
        const auto sequence = static_cast<ULONG>(log_.size() + 1);
        status = FaultStatusLocked(transfer, sequence);
        pending.LogIndex = log_.size();
        log_.push_back({sequence, transfer.Major, transfer.Offset, transfer.Length, STATUS_PENDING});
        // decided_ grows together with log_, so one LogIndex finds both the entry and the status
        // chosen now.
        decided_.push_back(status);
        // mode is copied under the lock, so each request follows a single mode even if
        // SetCompletion runs at the same time.
        mode = mode_;
        ++outstanding_;
        pending.Due = std::chrono::steady_clock::now() + delay_;
        if (mode == Completion::Worker || mode == Completion::Held) {
            // The worker may complete the request before this routine returns: mark it first.
            IoMarkIrpPending(irp);
        }
        if (mode == Completion::Worker) {
            queue_.push_back(pending);
        } else if (mode == Completion::Held) {
            held_.push_back(pending);
        }
        changed_.notify_all();
    }
    switch (mode) {
    case Completion::Inline:
        // Carry runs after the lock is released because it takes lock_ itself.
        Carry(pending, status, false);
        return status;
    case Completion::InlinePending:
        IoMarkIrpPending(irp);
        Carry(pending, status, false);
        return STATUS_PENDING;
    default:
        return STATUS_PENDING;
    }
}

void TestDisk::Carry(const Pending& pending, NTSTATUS status, bool raise)
{
    const Transfer& work = pending.Work;
    if (NT_SUCCESS(status) && work.Major != IRP_MJ_FLUSH_BUFFERS) {
        std::lock_guard<std::mutex> guard(lock_);
        if (work.Major == IRP_MJ_READ) {
            // The copy happens under lock_ so that inline and worker completions never touch data_
            // at once.
            std::memcpy(work.Buffer, data_.data() + work.Offset, work.Length);
        } else {
            std::memcpy(data_.data() + work.Offset, work.Buffer, work.Length);
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The log gets the final status before the request completes, so a test woken by the
        // completion already sees it.
        log_[pending.LogIndex].Status = status;
    }
    // A flush has Length 0, so it reports 0 bytes even on success.
    const ULONG_PTR information = NT_SUCCESS(status) ? work.Length : 0;
    if (raise) {
        CompleteAtDispatch(pending.Irp, status, information);
    } else {
        CompleteNow(pending.Irp, status, information);
    }
    std::lock_guard<std::mutex> guard(lock_);
    // The count falls only after the completion, so WaitIdle returning true means every completion
    // has been delivered.
    --outstanding_;
    changed_.notify_all();
}

void TestDisk::WorkerLoop()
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
        // false means the queue, window or stop changed during the wait for a full group, so the
        // loop starts over.
        if (!TakeReorderedGroup(
                guard, changed_, queue_, kGroupPatience, [this] { return window_; }, [this] { return stopping_; }, &group)) {
            continue;
        }
        for (const Pending& pending : group) {
            // A group is waited on in group order, newest first: with a 10 ms delay, A at 0 ms and
            // B at 5 ms in a group of 2, B goes at 15 ms and A right after.
            if (changed_.wait_until(guard, pending.Due, [this] { return stopping_; })) {
                // Stopping waits for outstanding requests first, so this is not reached with work left.
                return;
            }
            // The status is the one chosen on arrival; faults are not checked again here.
            const NTSTATUS status = decided_[pending.LogIndex];
            // The lock is dropped around Carry, which locks it again; Start and ReleaseHeld can
            // queue more in the meantime.
            guard.unlock();
            Carry(pending, status, true);
            guard.lock();
        }
    }
}

}  // namespace zyn::disk

