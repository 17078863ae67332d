// A disk in memory for tests, with the device interface of every disk. It can fail chosen
// requests, complete them inside the sending call, complete them later on its own worker thread
// (after a delay, or a group at a time in reverse order of arrival), or hold them until the test
// releases them in the order it likes.
//
// The data of a request moves when the request completes, so requests completed out of order
// also take effect out of order, as on a real disk. A failed request moves no data.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "disk/diskdevice.h"

namespace zyn::disk {

// When the test disk completes a request.
enum class Completion {
    Inline,         // in the dispatch routine, which returns the final status
    InlinePending,  // in the dispatch routine, after marking it pending; it returns STATUS_PENDING
    Worker,         // on the disk's worker thread after the delay; the dispatch returns STATUS_PENDING
    Held,           // kept until ReleaseHeld; then as Worker
};

inline constexpr UCHAR kAnyMajor = 0xFF;

// A failure to inject. A request matches when every given condition holds.
struct Fault {
    ULONGLONG Begin = 0;                      // the request's bytes must overlap [Begin, End)
    ULONGLONG End = ~0ull;
    ULONG Nth = 0;                            // 0: any request; n: only the disk's nth request (1 = first)
    UCHAR Major = kAnyMajor;                  // IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS or any
    NTSTATUS Status = STATUS_IO_DEVICE_ERROR; // the status the request fails with
    ULONG Times = 0;                          // 0: no limit; else the fault is spent after this many
};

// One request the disk received, as it stands now.
struct LoggedRequest {
    ULONG Sequence;    // 1 for the disk's first request
    UCHAR Major;
    ULONGLONG Offset;
    ULONG Length;
    NTSTATUS Status;   // STATUS_PENDING until completed
};

class TestDisk final : public DiskDevice {
public:
    // Makes a zero-filled disk of length bytes.
    static NTSTATUS Create(ULONGLONG length, std::unique_ptr<TestDisk>* disk, const char16_t* deviceName = nullptr);
    // Releases held requests, completes everything outstanding and deletes the device.
    ~TestDisk() override;

    // How later requests complete.
    void SetCompletion(Completion mode);
    // Worker and held requests complete no earlier than this after they arrived (or were released).
    void SetDelay(std::chrono::milliseconds delay);
    // Worker requests complete in groups of window, newest first (a group that stays incomplete
    // for 50 ms completes as it is); 0 or 1 keeps the order of arrival.
    void SetReorderWindow(ULONG window);
    void AddFault(const Fault& fault);
    void ClearFaults();

    // Requests held now.
    size_t HeldCount();
    // Waits until at least count requests are held; false on timeout.
    bool WaitForHeld(size_t count, std::chrono::milliseconds timeout);
    // Hands the held requests to the worker: order lists indexes into the held list in the order
    // to complete them (empty: newest first). Indexes not listed stay held.
    void ReleaseHeld(const std::vector<size_t>& order = {});
    // Waits until no request is outstanding (held ones count); false on timeout.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // The disk's bytes, for tests to fill and check directly.
    UCHAR* Data() { return data_.data(); }
    // Every request received so far.
    std::vector<LoggedRequest> Log();

private:
    struct Pending {
        PIRP Irp;
        Transfer Work;      // Major is IRP_MJ_FLUSH_BUFFERS for flushes
        size_t LogIndex;
        std::chrono::steady_clock::time_point Due;
    };

    TestDisk() = default;
    // Logs the transfer and completes it as the completion mode says.
    NTSTATUS StartTransfer(PIRP irp, const Transfer& transfer) override;
    // Logs the flush and completes it as the completion mode says.
    NTSTATUS StartFlush(PIRP irp) override;
    // What both do: decide the status, log, then complete now or queue.
    NTSTATUS Start(PIRP irp, const Transfer& transfer);
    // Chooses the status of a request on arrival (a fault's, or success); lock_ held.
    NTSTATUS FaultStatusLocked(const Transfer& transfer, ULONG sequence);
    // Moves the data and completes the request with status.
    void Carry(const Pending& pending, NTSTATUS status, bool raise);
    // The worker thread: completes queued requests when due, in groups when reordering.
    void WorkerLoop();

    std::vector<UCHAR> data_;
    std::mutex lock_;                 // guards everything below and the log's statuses
    std::condition_variable changed_; // signalled on every change of the queues or the count
    Completion mode_ = Completion::Worker;
    std::chrono::milliseconds delay_{0};
    ULONG window_ = 0;
    std::vector<Fault> faults_;
    std::vector<LoggedRequest> log_;
    std::vector<NTSTATUS> decided_;   // per log entry: the status chosen on arrival
    std::deque<Pending> queue_;       // waiting for the worker
    std::vector<Pending> held_;
    size_t outstanding_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zyn::disk
