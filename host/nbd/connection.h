// One client connection of the NBD server: its handshake, its requests and its replies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filters/filters.h"

namespace zyn::nbd {

// Reads exactly length bytes; false on end of stream or error.
bool ReadFully(int fd, void* buffer, std::size_t length);
// Writes exactly length bytes (no SIGPIPE); false on error.
bool WriteFully(int fd, const void* buffer, std::size_t length);

class Connection {
public:
    // Takes the connected socket.
    explicit Connection(int fd);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Starts the reader thread: handshake, then requests until the client leaves.
    void Start();
    // Ends the connection from the server's side: reads and writes of the socket stop.
    void Shutdown();
    // Waits for the reader thread (which waits for the others).
    void Join();
    // True once the connection has ended and released everything.
    bool Finished() const { return finished_.load(); }

private:
    // One reply ready to go: its header and, for reads, the data.
    struct Reply {
        std::uint8_t Header[16];
        std::unique_ptr<std::uint8_t[]> Data;
        std::uint32_t Length;
        std::uint32_t Reserved;  // bytes of the request's buffers counted in bufferedBytes_
        std::size_t Sent;        // bytes of header and data already on the socket
    };
    enum class SendResult { Done, WouldBlock, Failed };
    // Slow work for a worker thread, ending in a reply.
    using Job = std::function<void()>;
    // The jobs of one worker thread, run in order.
    struct JobQueue {
        std::deque<Job> Jobs;
        std::condition_variable Wake;  // a job queued, or draining
    };

    void Run();
    // The option haggling; true when a transmission phase follows with export_ set.
    bool Handshake();
    // Answers one option; sets *go when transmission starts, false when the connection must end.
    bool HandleOption(std::uint32_t option, const std::vector<std::uint8_t>& data, bool* go);
    bool SendOptionReply(std::uint32_t option, std::uint32_t type, const void* data, std::uint32_t length);
    bool SendExportInfo(std::uint32_t option, const std::vector<std::uint16_t>& asked);
    std::uint16_t TransmissionFlags() const;
    // The transmission phase: requests until DISC, the end of the stream or a fatal violation.
    void Transmit();
    // Handles one request; false when the connection must end.
    bool HandleRequest(std::uint16_t flags, std::uint16_t type, std::uint64_t handle, std::uint64_t offset,
                       std::uint32_t length);
    // Reads and drops length bytes of payload; false when the stream ended.
    bool Discard(std::uint64_t length);
    // Sends the reply now when no other is being sent or waiting (without blocking), else
    // queues it for the writer; the request ends once its reply is sent and gives back the
    // reserved bytes.
    void Answer(std::uint64_t handle, std::uint32_t error, std::unique_ptr<std::uint8_t[]> data = nullptr,
                std::uint32_t length = 0, std::uint32_t reserved = 0);
    // Starts a request in flight that holds bytes of data, waiting while too many requests or
    // bytes are.
    void BeginRequest(std::uint32_t bytes);
    void QueueJob(JobQueue& queue, Job job);
    // Answers the request after the next flush of the export (a FLUSH, a FUA write, a FUA trim).
    // The requests that wait for a flush when the worker comes to it share that one flush.
    void QueueFlush(std::uint64_t handle, std::uint32_t reserved = 0);
    // The worker's flush job: one FlushExport for every request queued by QueueFlush before it.
    void RunFlush();
    // Sends the export a read and answers it from the read's completion.
    void SubmitRead(std::uint64_t handle, std::uint64_t offset, std::uint32_t length);
    // Sends the export a read or write of one piece and waits for it (a worker thread).
    NTSTATUS SubmitAndWait(UCHAR major, std::uint64_t offset, std::uint32_t length, std::uint8_t* buffer);
    // Sends what is left of reply; without wait, only what the socket takes at once.
    SendResult SendRest(Reply& reply, bool wait);
    // Ends the request of a sent (or dropped) reply; caller holds lock_. A failed send breaks
    // the connection.
    void EndReply(const Reply& reply, SendResult result);
    void WriterLoop();
    void WorkerLoop(JobQueue& queue);

    int fd_;
    bool noZeroes_ = false;
    filters::Export* export_ = nullptr;
    filters::Attachment* attachment_ = nullptr;
    std::thread reader_;
    std::thread writer_;
    std::thread worker_;  // flushes, and the requests that wait for one
    std::thread bulk_;    // WRITE_ZEROES and CACHE, which need not wait behind a flush
    std::thread readThreads_[2];  // long reads, served side by side
    std::atomic<bool> finished_{false};

    std::mutex lock_;  // guards the fields below
    std::condition_variable changed_;     // the reader: a request ended
    std::condition_variable writerWake_;  // the writer: a reply queued, or draining
    // Replies waiting for the socket, a partly sent one first. One sender at a time (writing_),
    // so each reply goes out whole.
    std::deque<Reply> replies_;
    bool writing_ = false;
    JobQueue flushJobs_;
    JobQueue bulkJobs_;
    JobQueue readJobs_;
    // Requests waiting for a flush, with their reserved bytes, and whether a flush job is queued.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> flushWaiters_;
    bool flushQueued_ = false;
    unsigned inFlight_ = 0;  // requests taken and not yet answered
    std::uint64_t bufferedBytes_ = 0;  // data bytes the requests in flight hold
    bool draining_ = false;  // no request will come: the writer and worker end when idle
    bool broken_ = false;    // a write to the socket failed: replies are dropped
};

}  // namespace zyn::nbd
