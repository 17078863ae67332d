// A disk over a file or a block device. Every read, write and flush becomes asynchronous I/O
// through io_uring; the disk's I/O thread reaps the completions and completes each request at
// DISPATCH_LEVEL, so completion routines run on that thread, often before the sender's
// IoCallDriver has returned.
//
// A transfer the file answers short is continued for the rest; a read past the end of a file
// shorter than the disk reads zeros. Errors of the host system fail the request: ENOSPC as
// STATUS_DISK_FULL, EINVAL as STATUS_INVALID_PARAMETER, anything else as STATUS_IO_DEVICE_ERROR.
// With Direct, the file is opened with O_DIRECT; transfers whose offset and length are not whole
// 512-byte sectors then go through a second, buffered descriptor of the same file, and aligned
// transfers on an unaligned buffer through a bounce buffer.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <liburing.h>

#include "disk/diskdevice.h"

namespace zyn::disk {

struct UringDiskOptions {
    std::string Path;                      // file or block device
    ULONGLONG Length = 0;                  // 0: the file's size; else a shorter file is extended to it
    bool Create = false;                   // create the file when it is missing (needs Length)
    bool ReadOnly = false;                 // open read-only; writes fail with STATUS_MEDIA_WRITE_PROTECTED
    bool Direct = false;                   // O_DIRECT
    unsigned QueueDepth = 128;             // io_uring entries; more requests wait in the disk's queue
    const char16_t* DeviceName = nullptr;  // name of the device in the object namespace, if any
};

class UringDisk final : public DiskDevice {
public:
    // Opens the file, sets up the ring and starts the I/O thread; answers the status of the first
    // step that failed.
    static NTSTATUS Open(const UringDiskOptions& options, std::unique_ptr<UringDisk>* disk);
    // Waits for every request in flight, stops the I/O thread and deletes the device.
    ~UringDisk() override;

    // Requests received and not yet completed.
    ULONG InFlight();

private:
    struct Operation;

    UringDisk() = default;
    // Opens the file, sizes the disk, sets up the ring and the device, starts the I/O thread.
    NTSTATUS Start(const UringDiskOptions& options);
    // Queues a read or write on the ring; the request completes on the I/O thread.
    NTSTATUS StartTransfer(PIRP irp, const Transfer& transfer) override;
    // Queues an fsync of the file; the request completes on the I/O thread.
    NTSTATUS StartFlush(PIRP irp) override;
    // Hands an operation to the ring, or to the waiting queue when the ring is full.
    void Submit(Operation* operation);
    // Puts the operation's next piece into the ring; submitLock_ held.
    void PrepareLocked(Operation* operation);
    // The I/O thread: reaps completions until the stop entry arrives.
    void Reap();
    // Handles one reaped entry of operation with its result (bytes or a negative errno).
    void Finish(Operation* operation, int result);

    int fd_ = -1;              // the file, O_DIRECT when asked
    int bufferedFd_ = -1;      // the same file without O_DIRECT, for unaligned transfers
    bool readOnly_ = false;
    bool ringReady_ = false;
    io_uring ring_{};
    unsigned ringCapacity_ = 0;      // operations the ring may hold at once
    std::thread ioThread_;

    std::mutex submitLock_;           // guards the ring's submission side and the fields below
    std::deque<Operation*> waiting_;  // operations that found the ring full
    unsigned inRing_ = 0;             // operations in the ring
    ULONG inFlight_ = 0;              // requests received and not completed
    std::condition_variable idle_;    // signalled when inFlight_ drops to 0
};

}  // namespace zyn::disk
