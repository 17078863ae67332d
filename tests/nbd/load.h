// The load of zynnbdtorture: the requests it sends and the model of the export they share.
//
// N connections (each its own libnbd handle, one thread each, up to --depth requests in flight)
// send random reads, writes and FLUSHes and check every read against a model of the export. The
// export is cut into 64 KiB stripes; a request holds the stripes it touches from its submission
// to its answer, so no two requests in flight overlap and the model stays exact whichever
// connection wrote what last. With --racing-reads only writes hold stripes against each other:
// a read may overlap writes in flight, and each of its bytes must then be the byte before one of
// them or the byte one of them wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace zyn::torture {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStripe = 64 * 1024;

// Zero is WRITE_ZEROES; a trim is advice, so the data must read the same after it.
enum class OpKind { Read, Write, Flush, Zero, Trim };
const char* KindName(OpKind kind);

// A write in flight while a read of the same bytes was: what it writes.
struct Race {
    std::uint64_t Offset;
    std::uint64_t Length;
    std::shared_ptr<std::uint8_t[]> Data;
};

struct Op {
    OpKind Kind;
    std::uint64_t Offset = 0;
    std::uint64_t Length = 0;
    std::uint64_t Seq = 0;  // a write's number
    std::uint64_t Fid = 0;  // a FLUSH's number
    bool Fua = false;
    std::shared_ptr<std::uint8_t[]> Buffer;
    Clock::time_point Sent;
    struct Connection* Owner = nullptr;
    // Racing reads: the model of the range when the read was sent, and the writes in flight over
    // it meanwhile (under RaceLock).
    std::vector<std::uint8_t> Snapshot;
    std::vector<Race> Races;

    bool Overlaps(const Op& other) const
    {
        return Offset < other.Offset + other.Length && other.Offset < Offset + Length;
    }
    void AddRace(const Op& write)
    {
        for (const Race& race : Races) {
            if (race.Data == write.Buffer) {
                return;
            }
        }
        Races.push_back(Race{write.Offset, write.Length, write.Buffer});
    }
};

// Racing reads: who holds a stripe.
struct StripeState {
    Op* Writer = nullptr;
    std::vector<Op*> Readers;
};

struct Counts {
    std::atomic<std::uint64_t> Reads{0}, Writes{0}, Flushes{0}, Zeros{0}, Trims{0};
    std::atomic<std::uint64_t> BytesRead{0}, BytesWritten{0};
    std::atomic<std::uint64_t> Errors{0}, Mismatches{0};
    std::atomic<std::uint64_t> Raced{0};  // reads that overlapped a write in flight
    std::atomic<std::uint64_t> Slowest[5] = {};  // per OpKind, the longest wait for an answer, in microseconds
    std::atomic<std::uint64_t> Waited[5] = {};   // per OpKind, the sum of the waits
};

struct Shared {
    Options Opt;
    std::uint64_t Span = 0;
    // Bytes of each stripe, guarded by the stripe's hold (with racing reads, by RaceLock).
    std::vector<std::uint8_t> Model;
    std::vector<std::uint8_t> Known;  // 1: Model's byte is what the export holds
    std::unique_ptr<std::atomic<bool>[]> Held;  // per stripe: a request in flight holds it
    std::uint64_t Stripes = 0;
    // Racing reads: the stripes' holders and the ranges of recent writes, which reads aim at.
    std::mutex RaceLock;
    std::vector<StripeState> States;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Recent;
    std::size_t RecentNext = 0;
    std::atomic<std::uint64_t> NextSeq{1};
    std::atomic<std::uint64_t> NextFid{1};
    std::atomic<std::uint64_t> Budget{0};  // requests left when --ops is set
    std::atomic<bool> Stop{false};
    std::atomic<bool> Gone{false};
    std::atomic<bool> Hung{false};
    Clock::time_point Deadline;
    std::uint32_t Run = 0;
    int JournalFd = -1;
    std::mutex JournalLock;
    std::mutex ReportLock;
    unsigned Reported = 0;
    Counts Count;

    bool TakeStripes(std::uint64_t offset, std::uint64_t length);
    void GiveStripes(std::uint64_t offset, std::uint64_t length);

    // Takes what a read or write needs to be sent; false when a request in flight is in the way.
    // A write's buffer is filled before.
    bool Hold(Op* op);

    // Gives back what Hold took; for an answered write, first puts its data in the model, and
    // for a failed one marks its range unknown.
    void Release(Op* op, bool written, bool failed);

    // A recent write's range, for a racing read to aim at; false when none.
    bool RecentRange(std::uint64_t pick, std::uint64_t* offset, std::uint64_t* length);

    // Appends one record; sync for the FLUSH records.
    void Journal(const std::string& line, bool sync);

    void Report(const std::string& text);
};

}  // namespace zyn::torture
