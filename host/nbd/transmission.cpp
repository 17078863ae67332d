// The transmission phase: requests in, replies out, out of order and each written whole.
//
// Reads and writes go to the filter as they arrive (reads of 32 KB or more through the
// connection's two read threads, so long reads are served side by side) and are answered from
// their completions.
// Flushes and FUA writes run on the connection's worker thread, WRITE_ZEROES and CACHE on its
// bulk thread (so they do not wait behind a flush pass); both may block. A FLUSH is answered only after FlushExport: every write answered before it is on the
// backing store and the store is synced; a FUA write is answered after its own write and a flush.
// The FLUSHes (and FUA writes) waiting on one connection share one FlushExport: each pass takes
// as long as the cache needs to write back, and one pass per request would queue them behind
// each other for seconds.
#include <endian.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "nbd/connection.h"
#include "nbd/nbdproto.h"

namespace zyn::nbd {

namespace {

// Requests a connection may have in flight before its reader waits, and the bytes of data they
// may hold in the server (a single larger request still goes, alone).
constexpr unsigned kMaxInFlight = 128;
constexpr std::uint64_t kMaxBufferedBytes = 64u << 20;
// Reads of at least this many bytes go to the connection's read threads.
constexpr std::uint32_t kSpreadReadBytes = 32u << 10;
// Piece size of WRITE_ZEROES and CACHE, which carry no buffer of their own.
constexpr std::uint32_t kPiece = 1u << 20;

// The NBD error of a request status.
std::uint32_t ErrorOf(NTSTATUS status)
{
    if (NT_SUCCESS(status)) {
        return 0;
    }
    switch (status) {
    case STATUS_DISK_FULL:
        return kErrNoSpc;
    case STATUS_INVALID_PARAMETER:
        return kErrInval;
    case STATUS_INSUFFICIENT_RESOURCES:
        return kErrNoMem;
    default:
        return kErrIo;
    }
}

}  // namespace

bool ReadFully(int fd, void* buffer, std::size_t length)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (length != 0) {
        const ssize_t got = recv(fd, bytes, length, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteFully(int fd, const void* buffer, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (length != 0) {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection()
{
    Join();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Connection::Start()
{
    reader_ = std::thread([this] { Run(); });
}

void Connection::Shutdown()
{
    shutdown(fd_, SHUT_RDWR);
}

void Connection::Join()
{
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Connection::Run()
{
    if (Handshake()) {
        attachment_ = filters::Attach(export_);
        if (attachment_ != nullptr) {
            writer_ = std::thread([this] { WriterLoop(); });
            worker_ = std::thread([this] { WorkerLoop(flushJobs_); });
            bulk_ = std::thread([this] { WorkerLoop(bulkJobs_); });
            for (std::thread& thread : readThreads_) {
                thread = std::thread([this] { WorkerLoop(readJobs_); });
            }
            Transmit();
            {
                // Every request taken is answered (or dropped when the socket broke) before the
                // open ends: the filter's requests carry its file object.
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return inFlight_ == 0; });
                draining_ = true;
                writerWake_.notify_all();
                flushJobs_.Wake.notify_all();
                bulkJobs_.Wake.notify_all();
                readJobs_.Wake.notify_all();
            }
            for (std::thread& thread : readThreads_) {
                thread.join();
            }
            bulk_.join();
            worker_.join();
            writer_.join();
            filters::Detach(attachment_);
            attachment_ = nullptr;
        }
    }
    shutdown(fd_, SHUT_RDWR);
    finished_ = true;
}

void Connection::BeginRequest(std::uint32_t bytes)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this, bytes] {
        return inFlight_ < kMaxInFlight && (bufferedBytes_ == 0 || bufferedBytes_ + bytes <= kMaxBufferedBytes);
    });
    inFlight_++;
    bufferedBytes_ += bytes;
}

void Connection::Answer(std::uint64_t handle, std::uint32_t error, std::unique_ptr<std::uint8_t[]> data,
                        std::uint32_t length, std::uint32_t reserved)
{
    Reply reply{{}, error == 0 ? std::move(data) : nullptr, error == 0 ? length : 0, reserved, 0};
    const std::uint32_t magic = htobe32(kSimpleReplyMagic);
    const std::uint32_t code = htobe32(error);
    std::memcpy(reply.Header, &magic, 4);
    std::memcpy(reply.Header + 4, &code, 4);
    std::memcpy(reply.Header + 8, &handle, 8);  // the client's cookie, as it came

    std::unique_lock<std::mutex> guard(lock_);
    if (writing_ || !replies_.empty() || broken_) {
        replies_.push_back(std::move(reply));
        writerWake_.notify_one();
        return;
    }
    // The socket is free: the reply goes from this thread, which saves a hand-over to the
    // writer for most replies. A reply the socket cannot take at once is left to the writer.
    writing_ = true;
    guard.unlock();
    const SendResult result = SendRest(reply, false);
    guard.lock();
    writing_ = false;
    if (result == SendResult::WouldBlock) {
        replies_.push_front(std::move(reply));
        writerWake_.notify_one();
        return;
    }
    EndReply(reply, result);
    if (!replies_.empty()) {
        writerWake_.notify_one();
    }
}

void Connection::QueueJob(JobQueue& queue, Job job)
{
    std::lock_guard<std::mutex> guard(lock_);
    queue.Jobs.push_back(std::move(job));
    queue.Wake.notify_one();
}

void Connection::QueueFlush(std::uint64_t handle, std::uint32_t reserved)
{
    std::lock_guard<std::mutex> guard(lock_);
    flushWaiters_.emplace_back(handle, reserved);
    if (!flushQueued_) {
        flushQueued_ = true;
        flushJobs_.Jobs.push_back([this] { RunFlush(); });
        flushJobs_.Wake.notify_one();
    }
}

void Connection::RunFlush()
{
    // Every request taken here came before the flush begins, so the flush covers what each must.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> waiters;
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiters.swap(flushWaiters_);
        flushQueued_ = false;
    }
    const std::uint32_t error = ErrorOf(filters::FlushExport(export_));
    for (const auto& [handle, reserved] : waiters) {
        Answer(handle, error, nullptr, 0, reserved);
    }
}

Connection::SendResult Connection::SendRest(Reply& reply, bool wait)
{
    const std::size_t total = sizeof(reply.Header) + reply.Length;
    while (reply.Sent < total) {
        iovec parts[2];
        int count = 0;
        if (reply.Sent < sizeof(reply.Header)) {
            parts[count++] = {reply.Header + reply.Sent, sizeof(reply.Header) - reply.Sent};
        }
        if (reply.Length != 0) {
            const std::size_t within = reply.Sent > sizeof(reply.Header) ? reply.Sent - sizeof(reply.Header) : 0;
            parts[count++] = {reply.Data.get() + within, reply.Length - within};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return SendResult::WouldBlock;
            }
            return SendResult::Failed;
        }
        reply.Sent += static_cast<std::size_t>(sent);
    }
    return SendResult::Done;
}

void Connection::EndReply(const Reply& reply, SendResult result)
{
    if (result == SendResult::Failed && !broken_) {
        broken_ = true;
        shutdown(fd_, SHUT_RDWR);  // the reader stops too
    }
    inFlight_--;
    bufferedBytes_ -= reply.Reserved;
    changed_.notify_all();
}

void Connection::WriterLoop()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        writerWake_.wait(guard, [this] { return (!replies_.empty() && !writing_) || (draining_ && inFlight_ == 0); });
        if (replies_.empty() || writing_) {
            return;  // draining, and every request answered
        }
        Reply reply = std::move(replies_.front());
        replies_.pop_front();
        writing_ = true;
        const bool broken = broken_;
        guard.unlock();
        // Once the connection broke, replies are dropped; their requests still end.
        const SendResult result = broken ? SendResult::Done : SendRest(reply, true);
        guard.lock();
        writing_ = false;
        EndReply(reply, result);
    }
}

void Connection::WorkerLoop(JobQueue& queue)
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        queue.Wake.wait(guard, [this, &queue] { return !queue.Jobs.empty() || (draining_ && inFlight_ == 0); });
        if (queue.Jobs.empty()) {
            return;
        }
        Job job = std::move(queue.Jobs.front());
        queue.Jobs.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

void Connection::SubmitRead(std::uint64_t handle, std::uint64_t offset, std::uint32_t length)
{
    std::uint8_t* buffer = new std::uint8_t[length];
    filters::Submit(attachment_, IRP_MJ_READ, offset, length, buffer,
                    [this, handle, buffer, length](NTSTATUS status, ULONG_PTR) {
                        Answer(handle, ErrorOf(status), std::unique_ptr<std::uint8_t[]>(buffer), length, length);
                    });
}

NTSTATUS Connection::SubmitAndWait(UCHAR major, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer)
{
    std::promise<NTSTATUS> done;
    std::future<NTSTATUS> result = done.get_future();
    filters::Submit(attachment_, major, offset, length, buffer,
                    [&done](NTSTATUS status, ULONG_PTR) { done.set_value(status); });
    return result.get();
}

bool Connection::Discard(std::uint64_t length)
{
    std::uint8_t scratch[65536];
    while (length != 0) {
        const std::size_t piece = length < sizeof(scratch) ? static_cast<std::size_t>(length) : sizeof(scratch);
        if (!ReadFully(fd_, scratch, piece)) {
            return false;
        }
        length -= piece;
    }
    return true;
}

bool Connection::HandleRequest(std::uint16_t flags, std::uint16_t type, std::uint64_t handle, std::uint64_t offset,
                               std::uint32_t length)
{
    const std::uint64_t size = filters::ExportLength(export_);
    const bool inside = offset <= size && length <= size - offset;
    const bool fua = (flags & kCmdFlagFua) != 0;
    switch (type) {
    case kCmdRead: {
        if (length > kMaxPayload || !inside) {
            BeginRequest(0);
            Answer(handle, kErrInval);
            return true;
        }
        BeginRequest(length);
        if (length == 0) {
            Answer(handle, 0);
            return true;
        }
        if (length >= kSpreadReadBytes) {
            // Long reads cost the cache most (a page decompressed per 4 KB): the read threads
            // take them, so several are served at once while this thread reads on.
            QueueJob(readJobs_, [this, handle, offset, length] { SubmitRead(handle, offset, length); });
        } else {
            SubmitRead(handle, offset, length);
        }
        return true;
    }
    case kCmdWrite: {
        if (length > kMaxPayload) {
            return false;  // the payload cannot be taken: the connection ends
        }
        if (!inside) {
            BeginRequest(0);
            const bool ok = Discard(length);
            Answer(handle, kErrNoSpc);
            return ok;
        }
        BeginRequest(length);
        std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[length == 0 ? 1 : length]);
        if (length != 0 && !ReadFully(fd_, payload.get(), length)) {
            Answer(handle, kErrIo, nullptr, 0, length);  // the client left in the middle; nobody reads this
            return false;
        }
        if (length == 0) {
            Answer(handle, 0);
            return true;
        }
        std::uint8_t* buffer = payload.release();
        filters::Submit(attachment_, IRP_MJ_WRITE, offset, length, buffer,
                        [this, handle, buffer, length, fua](NTSTATUS status, ULONG_PTR) {
                            delete[] buffer;
                            if (!NT_SUCCESS(status) || !fua) {
                                Answer(handle, ErrorOf(status), nullptr, 0, length);
                                return;
                            }
                            QueueFlush(handle, length);
                        });
        return true;
    }
    case kCmdFlush:
        BeginRequest(0);
        QueueFlush(handle);
        return true;
    case kCmdTrim:
        // A trim is advice: the data stays readable as it was, in the cache and on the store.
        BeginRequest(0);
        if (!inside) {
            Answer(handle, kErrInval);
        } else if (fua) {
            QueueFlush(handle);
        } else {
            Answer(handle, 0);
        }
        return true;
    case kCmdWriteZeroes:
    case kCmdCache: {
        BeginRequest(0);
        if (!inside) {
            Answer(handle, type == kCmdWriteZeroes ? kErrNoSpc : kErrInval);
            return true;
        }
        const UCHAR major = type == kCmdWriteZeroes ? IRP_MJ_WRITE : IRP_MJ_READ;
        QueueJob(bulkJobs_, [this, handle, major, offset, length, fua] {
            // Zeros for WRITE_ZEROES; a scratch buffer for CACHE, whose data is dropped.
            std::unique_ptr<std::uint8_t[]> zeros(new std::uint8_t[kPiece]());
            NTSTATUS status = STATUS_SUCCESS;
            for (std::uint64_t done = 0; done < length && NT_SUCCESS(status); done += kPiece) {
                const std::uint32_t piece =
                    static_cast<std::uint32_t>(length - done < kPiece ? length - done : kPiece);
                status = SubmitAndWait(major, offset + done, piece, zeros.get());
            }
            if (NT_SUCCESS(status) && fua && major == IRP_MJ_WRITE) {
                status = filters::FlushExport(export_);
            }
            Answer(handle, ErrorOf(status));
        });
        return true;
    }
    default:
        BeginRequest(0);
        Answer(handle, kErrInval);
        return true;
    }
}

void Connection::Transmit()
{
    for (;;) {
        std::uint8_t header[28];
        if (!ReadFully(fd_, header, sizeof(header))) {
            return;
        }
        std::uint32_t magic;
        std::uint16_t flags;
        std::uint16_t type;
        std::uint64_t handle;
        std::uint64_t offset;
        std::uint32_t length;
        std::memcpy(&magic, header, 4);
        std::memcpy(&flags, header + 4, 2);
        std::memcpy(&type, header + 6, 2);
        std::memcpy(&handle, header + 8, 8);
        std::memcpy(&offset, header + 16, 8);
        std::memcpy(&length, header + 24, 4);
        if (be32toh(magic) != kRequestMagic) {
            return;  // out of step with the client: nothing after this can be trusted
        }
        type = be16toh(type);
        if (type == kCmdDisc) {
            return;
        }
        if (!HandleRequest(be16toh(flags), type, handle, be64toh(offset), be32toh(length))) {
            return;
        }
    }
}

}  // namespace zyn::nbd
