// A disk that misbehaves on purpose, for testing what is above it: it sits on top of another
// disk and passes its requests down, failing, stalling and reordering them as its FaultPlan says.
//
// Failures are decided when a request arrives (its byte ranges, then its random draw), and a
// failed request never reaches the disk below: it moves no data and completes with
// STATUS_IO_DEVICE_ERROR. A stalled request is held for the plan's delay before it goes down; with
// a reorder window, held requests go down in groups of that many, newest first (a group that stops
// growing for 10 ms goes as it is), so they also take effect and complete out of order. Failed
// requests complete in the same queue, so they too come late and out of order. Requests that are
// neither failed, stalled nor reordered go down at once, in the sender's call.
//
// Completions come from the disk below, or for failed requests from the fault disk's worker
// thread at DISPATCH_LEVEL. The fault disk's device is one stack location deeper than the disk's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "disk/diskdevice.h"
#include "disk/faultplan.h"

namespace zyn::disk {

// What the fault disk did so far.
struct FaultCounts {
    ULONGLONG FailedReads = 0;
    ULONGLONG FailedWrites = 0;
    ULONGLONG FailedFlushes = 0;
    ULONGLONG Held = 0;    // requests that waited in the fault disk's queue
    ULONGLONG Passed = 0;  // requests sent to the disk below
};

class FaultDisk final : public DiskDevice {
public:
    // Puts a fault disk on top of below, which it owns from then on.
    static NTSTATUS Wrap(std::unique_ptr<DiskDevice> below, const FaultPlan& plan, std::unique_ptr<FaultDisk>* disk);
    // Sends everything held down (or fails it), waits for it, then closes the disk below.
    ~FaultDisk() override;

    FaultCounts Counts();

private:
    struct Pending {
        PIRP Irp;
        UCHAR Major;
        NTSTATUS Status;  // decided on arrival: success goes down, a failure completes here
        std::chrono::steady_clock::time_point Due;
    };

    FaultDisk() = default;
    NTSTATUS StartTransfer(PIRP irp, const Transfer& transfer) override;
    NTSTATUS StartFlush(PIRP irp) override;
    // Decides, then sends down now or queues.
    NTSTATUS Start(PIRP irp, const Transfer& transfer);
    // True while the plan's faults apply (its file exists, or it names none).
    bool Active() const;
    // The status a request gets on arrival; lock_ held.
    NTSTATUS DecideLocked(const Transfer& transfer);
    // True with probability rate; lock_ held.
    bool DrawLocked(double rate);
    // Sends the request, whose current location is this disk's, to the disk below.
    NTSTATUS SendDown(PIRP irp);
    // Ends one queued request: down, or completed with its failure.
    void Carry(const Pending& pending);
    // The worker thread: sends or fails queued requests when due, in groups when reordering.
    void WorkerLoop();

    std::unique_ptr<DiskDevice> below_;
    FaultPlan plan_;
    bool queueAll_ = false;   // every request waits in the queue (delay or reorder)

    std::mutex lock_;                 // guards everything below
    std::condition_variable changed_; // signalled on every change of the queue
    std::mt19937_64 random_;
    std::deque<Pending> queue_;
    size_t queued_ = 0;               // taken into the queue and not yet carried
    bool stopping_ = false;
    FaultCounts counts_;
    std::thread worker_;
};

}  // namespace zyn::disk
