// The io_uring disk: submission from any thread, completion on the disk's I/O thread.
#include "disk/uringdisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zyn::disk {

namespace {

// O_DIRECT transfers whose offset or length are not multiples of this go through the buffered
// descriptor.
inline constexpr ULONG kSector = 512;
// Bounce buffers are allocated at this alignment and rounded up to whole multiples of it.
inline constexpr ULONG kMemoryAlignment = 4096;
// No operation pointer from new is 0, so this tag can never be mistaken for a request.
inline constexpr __u64 kStopTag = 0;  // user data of the NOP that ends the I/O thread
// Answered for writes to a read-only disk and for the EROFS and EBADF errors.
inline constexpr NTSTATUS kMediaWriteProtected = static_cast<NTSTATUS>(0xC00000A2);

// Any errno not listed becomes STATUS_IO_DEVICE_ERROR.
NTSTATUS StatusOfErrno(int error)
{
    switch (error) {
    case ENOSPC:
        return STATUS_DISK_FULL;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    case EROFS:
    case EBADF:
        return kMediaWriteProtected;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

bool Aligned(ULONGLONG value, ULONG alignment) { return value % alignment == 0; }

// Hands the prepared entries to the kernel, retrying while it is only busy.
void SubmitPrepared(io_uring* ring)
{
    // io_uring_submit answers a negative errno. Only EINTR, EAGAIN and EBUSY are retried, after
    // yielding; other errors return without submitting.
    for (;;) {
        const int submitted = io_uring_submit(ring);
        if (submitted >= 0 || (submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY)) {
            return;
        }
        std::this_thread::yield();
    }
}

}  // namespace

// One request on its way through the ring.
struct UringDisk::Operation {
    // Allocated by StartTransfer or StartFlush, and deleted by Finish once the request completes.
    PIRP Irp;
    UCHAR Major;        // IRP_MJ_READ, IRP_MJ_WRITE or IRP_MJ_FLUSH_BUFFERS
    int Fd;             // descriptor the transfer uses
    ULONGLONG Offset;   // disk offset of the transfer's first byte
    ULONG Length;       // bytes of the transfer
    ULONG Done;         // bytes transferred so far
    UCHAR* Data;        // where the bytes go to or come from: the request's buffer or Bounce
    UCHAR* Caller;      // the request's buffer
    UCHAR* Bounce;      // aligned copy for O_DIRECT, or null
};

NTSTATUS UringDisk::Open(const UringDiskOptions& options, std::unique_ptr<UringDisk>* disk)
{
    // The disk is handed out only if Start succeeds. Otherwise its destructor undoes whatever
    // Start had set up.
    std::unique_ptr<UringDisk> made(new UringDisk());
    const NTSTATUS status = made->Start(options);
    if (NT_SUCCESS(status)) {
        *disk = std::move(made);
    }
    return status;
}

NTSTATUS UringDisk::Start(const UringDiskOptions& options)
{
    readOnly_ = options.ReadOnly;
    // O_CREAT is added only for a writable disk that asks for creation; 0600 applies only when the
    // file is made.
    int flags = (options.ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (options.Create && !options.ReadOnly) {
        flags |= O_CREAT;
    }
    bufferedFd_ = ::open(options.Path.c_str(), flags, 0600);
    if (bufferedFd_ < 0) {
        return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOfErrno(errno);
    }
    struct stat info {};
    if (::fstat(bufferedFd_, &info) != 0) {
        return StatusOfErrno(errno);
    }
    ULONGLONG size = static_cast<ULONGLONG>(info.st_size);
    // st_size does not give a block device's size, so the size is asked for with BLKGETSIZE64.
    if (S_ISBLK(info.st_mode) && ::ioctl(bufferedFd_, BLKGETSIZE64, &size) != 0) {
        return StatusOfErrno(errno);
    }
    // A Length of 0 takes the file's size. A larger length extends a writable regular file: the
    // empty 0-byte test file becomes 3 MiB. Any other kind of file, or a read-only one, is
    // refused.
    ULONGLONG length = options.Length != 0 ? options.Length : size;
    if (size < length) {
        if (!S_ISREG(info.st_mode) || options.ReadOnly) {
            return STATUS_INVALID_PARAMETER;
        }
        if (::ftruncate(bufferedFd_, static_cast<off_t>(length)) != 0) {
            return StatusOfErrno(errno);
        }
    }
    // An empty file opened without a length gives a 0-byte disk, which is refused.
    if (length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    fd_ = bufferedFd_;
    if (options.Direct) {
        // The file exists by now, so O_CREAT is dropped. On failure fd_ goes back to the buffered
        // descriptor, so the destructor closes only that one.
        fd_ = ::open(options.Path.c_str(), (flags & ~O_CREAT) | O_DIRECT);
        if (fd_ < 0) {
            fd_ = bufferedFd_;
            return StatusOfErrno(errno);
        }
    }
    // A QueueDepth of 0 means 128. The same depth caps how many operations Submit lets into the
    // ring.
    const unsigned depth = options.QueueDepth != 0 ? options.QueueDepth : 128;
    if (io_uring_queue_init(depth, &ring_, 0) != 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ringReady_ = true;
    ringCapacity_ = depth;
    NTSTATUS status = CreateDevice(u"ZynDisk", options.DeviceName, length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The I/O thread starts last, so any earlier failure leaves it unjoinable and the destructor
    // skips the stop step.
    ioThread_ = std::thread([this] { Reap(); });
    return STATUS_SUCCESS;
}

UringDisk::~UringDisk()
{
    if (ioThread_.joinable()) {
        {
            std::unique_lock<std::mutex> guard(submitLock_);
            // Waits until every accepted request has finished, so nothing waits outside the ring.
            // The stop NOP is then queued under the same lock as any preparation, and Reap returns
            // when it sees the NOP.
            idle_.wait(guard, [this] { return inFlight_ == 0; });
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, kStopTag);
            SubmitPrepared(&ring_);
        }
        ioThread_.join();
    }
    // The device goes away only after the I/O thread has stopped.
    DeleteDevice();
    if (ringReady_) {
        io_uring_queue_exit(&ring_);
    }
    // The O_DIRECT descriptor is closed only when it is separate from the buffered one.
    if (fd_ >= 0 && fd_ != bufferedFd_) {
        ::close(fd_);
    }
    if (bufferedFd_ >= 0) {
        ::close(bufferedFd_);
    }
}

ULONG UringDisk::InFlight()
{
    std::lock_guard<std::mutex> guard(submitLock_);
    return inFlight_;
}

NTSTATUS UringDisk::StartTransfer(PIRP irp, const Transfer& transfer)
{
    if (transfer.Major == IRP_MJ_WRITE && readOnly_) {
        return CompleteNow(irp, kMediaWriteProtected, 0);
    }
    // The operation starts with Data and Caller both on the request's buffer and no bounce buffer.
    auto* operation = new (std::nothrow) Operation{irp, transfer.Major, fd_, transfer.Offset, transfer.Length, 0,
                                                   transfer.Buffer, transfer.Buffer, nullptr};
    if (operation == nullptr) {
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // This applies only when an O_DIRECT descriptor is open. An unaligned offset or length
    // switches the operation to the buffered descriptor. An aligned transfer from an unaligned
    // buffer gets a bounce buffer rounded up to whole pages: 1024 bytes get 4096. Writes are
    // copied in here, and reads are copied back in Finish.
    if (fd_ != bufferedFd_) {
        if (!Aligned(transfer.Offset, kSector) || !Aligned(transfer.Length, kSector)) {
            operation->Fd = bufferedFd_;
        } else if (!Aligned(reinterpret_cast<ULONG_PTR>(transfer.Buffer), kSector)) {
            operation->Bounce = static_cast<UCHAR*>(std::aligned_alloc(kMemoryAlignment,
                                                                       (transfer.Length + kMemoryAlignment - 1) /
                                                                           kMemoryAlignment * kMemoryAlignment));
            if (operation->Bounce == nullptr) {
                delete operation;
                return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            }
            if (transfer.Major == IRP_MJ_WRITE) {
                std::memcpy(operation->Bounce, transfer.Buffer, transfer.Length);
            }
            operation->Data = operation->Bounce;
        }
    }
    // The request may complete on the I/O thread as soon as it is submitted, so it is marked
    // pending before Submit.
    IoMarkIrpPending(irp);
    Submit(operation);
    return STATUS_PENDING;
}

NTSTATUS UringDisk::StartFlush(PIRP irp)
{
    // A flush becomes an fsync on fd_, with no offset, length or buffer.
    auto* operation = new (std::nothrow) Operation{irp, IRP_MJ_FLUSH_BUFFERS, fd_, 0, 0, 0, nullptr, nullptr, nullptr};
    if (operation == nullptr) {
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    IoMarkIrpPending(irp);
    Submit(operation);
    return STATUS_PENDING;
}

// inFlight_ counts the operation from the moment it is accepted, even while it waits. Once inRing_
// reaches ringCapacity_, operations queue in waiting_ in arrival order until Finish frees a slot.
void UringDisk::Submit(Operation* operation)
{
    std::lock_guard<std::mutex> guard(submitLock_);
    ++inFlight_;
    if (inRing_ >= ringCapacity_) {
        waiting_.push_back(operation);
        return;
    }
    PrepareLocked(operation);
    SubmitPrepared(&ring_);
}

// The caller holds submitLock_. The entry covers only what is not yet done, so a short transfer
// continues where it stopped: Length 8704 with Done 4096 prepares 4608 bytes at Offset+4096.
void UringDisk::PrepareLocked(Operation* operation)
{
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {  // entries prepared but not yet submitted fill the queue
        SubmitPrepared(&ring_);
        sqe = io_uring_get_sqe(&ring_);
    }
    const ULONG rest = operation->Length - operation->Done;
    const off_t offset = static_cast<off_t>(operation->Offset + operation->Done);
    switch (operation->Major) {
    case IRP_MJ_READ:
        io_uring_prep_read(sqe, operation->Fd, operation->Data + operation->Done, rest, offset);
        break;
    case IRP_MJ_WRITE:
        io_uring_prep_write(sqe, operation->Fd, operation->Data + operation->Done, rest, offset);
        break;
    default:
        io_uring_prep_fsync(sqe, operation->Fd, 0);
        break;
    }
    // The operation pointer is the entry's user data, which Reap reads back as its tag.
    io_uring_sqe_set_data(sqe, operation);
    ++inRing_;
}

// Runs on ioThread_. Each entry is marked seen before Finish runs, so its completion slot is free
// again before Finish submits more.
void UringDisk::Reap()
{
    for (;;) {
        io_uring_cqe* cqe = nullptr;
        const int waited = io_uring_wait_cqe(&ring_, &cqe);
        if (waited == -EINTR) {
            continue;
        }
        if (waited != 0) {
            std::abort();  // the ring itself failed: nothing can complete any more
        }
        const __u64 tag = io_uring_cqe_get_data64(cqe);
        const int result = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (tag == kStopTag) {
            return;
        }
        Finish(reinterpret_cast<Operation*>(tag), result);
    }
}

// Runs on the I/O thread for each reaped entry: continues a short transfer, or completes the
// request and lets a waiting operation into the ring. The operation is read under submitLock_,
// the lock it was prepared under, so its fields are seen as the submitter left them.
void UringDisk::Finish(Operation* operation, int result)
{
    bool again = false;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(submitLock_);
        --inRing_;
        // A negative result is a negated errno. For a flush, any non-negative result is success.
        if (result < 0) {
            status = StatusOfErrno(-result);
        } else if (operation->Major != IRP_MJ_FLUSH_BUFFERS) {
            operation->Done += static_cast<ULONG>(result);
            if (result == 0 && operation->Major == IRP_MJ_READ) {
                // The file ends before the disk does: the rest reads as zeros.
                std::memset(operation->Data + operation->Done, 0, operation->Length - operation->Done);
                operation->Done = operation->Length;
            } else if (result == 0) {
                status = STATUS_IO_DEVICE_ERROR;
            }
            again = NT_SUCCESS(status) && operation->Done < operation->Length;
        }
        // The rest of a short transfer re-enters the ring before any waiting operation. Waiting
        // operations are then let in in order up to capacity, and one submit hands all of them
        // over.
        if (again) {
            PrepareLocked(operation);
        }
        while (!waiting_.empty() && inRing_ < ringCapacity_) {
            PrepareLocked(waiting_.front());
            waiting_.pop_front();
        }
        SubmitPrepared(&ring_);
    }
    // A continued transfer stays outstanding, so its IRP is not completed yet.
    if (again) {
        return;
    }
    if (NT_SUCCESS(status) && operation->Bounce != nullptr && operation->Major == IRP_MJ_READ) {
        std::memcpy(operation->Caller, operation->Bounce, operation->Length);
    }
    // A failure reports 0 bytes, even when part of the transfer was done.
    const ULONG_PTR information = NT_SUCCESS(status) ? operation->Length : 0;
    PIRP irp = operation->Irp;
    std::free(operation->Bounce);
    delete operation;
    // Completion runs outside submitLock_. A completion routine that sends another request
    // re-enters Submit, which takes that lock.
    CompleteAtDispatch(irp, status, information);
    std::lock_guard<std::mutex> guard(submitLock_);
    // inFlight_ drops only after the request's completion has run, so the destructor's wait also
    // covers completion routines. The last request to finish wakes it.
    if (--inFlight_ == 0) {
        idle_.notify_all();
    }
}

}  // namespace zyn::disk
