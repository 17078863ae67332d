// zynnbdtorture: a verifying NBD load client (tests/nbd/zynnbdtorture.md).
//
// N connections (each its own libnbd handle, one thread each, up to --depth requests in flight)
// send random reads, writes and FLUSHes and check every read against a model of the export. The
// export is cut into 64 KiB stripes; a request holds the stripes it touches from its submission
// to its answer, so no two requests in flight overlap and the model stays exact whichever
// connection wrote what last. With --racing-reads only writes hold stripes against each other:
// a read may overlap writes in flight, and each of its bytes must then be the byte before one of
// them or the byte one of them wrote.
#include <fcntl.h>
#include <libnbd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "torture.h"

namespace {

using namespace zyn::torture;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStripe = 64 * 1024;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;
constexpr int kExitErrors = 3;  // requests failed without --allow-errors, or no connection
constexpr int kExitGone = 4;    // the server went away during the run
constexpr int kExitHang = 5;    // a request stayed unanswered past --op-timeout

void Usage(FILE* to)
{
    std::fprintf(to,
        "Usage: zynnbdtorture --uri URI [OPTIONS]\n"
        "       zynnbdtorture --check-journal FILE --image PATH [--all-acked]\n"
        "\n"
        "Sends random reads, writes and FLUSHes over several NBD connections to one export and\n"
        "verifies every byte read against a model of what the export must hold. Each 512-byte\n"
        "sector written carries a header naming its sector, write number and connection.\n"
        "\n"
        "Load:\n"
        "  --uri URI            the export, e.g. nbd+unix:///disk?socket=/run/nbd.sock\n"
        "  --connections N      connections, each its own handle and thread (default 4, 1..1024)\n"
        "  --depth N            requests in flight per connection (default 4, 1..1024)\n"
        "  --seconds S          stop sending after S seconds (default 10)\n"
        "  --ops N              stop after N requests in all (default: no limit)\n"
        "  --seed N             random seed (default: from the clock; printed)\n"
        "  --span-mb N          use only the first N MB of the export (default: all of it)\n"
        "  --max-kb N           largest request in KiB (default 128, 1..8192)\n"
        "  --read-pct P         share of reads among reads and writes (default 50)\n"
        "  --flush-pct P        share of FLUSHes among all requests (default 2)\n"
        "  --fua-pct P          share of writes sent with FUA (default 5)\n"
        "  --zero-pct P         share of WRITE_ZEROES among all requests (default 0)\n"
        "  --trim-pct P         share of TRIMs among all requests (default 0); the data must read\n"
        "                       the same after one\n"
        "  --unaligned-pct P    share of requests at any byte offset and length; the others are\n"
        "                       4 KiB-aligned (default 30)\n"
        "  --initial FILE       the export's contents at the start (default: zeros)\n"
        "  --no-final-read      skip reading the whole span back at the end\n"
        "  --racing-reads       reads may overlap writes in flight (half of them aim at one); a\n"
        "                       byte read must then be the one before, or one a racing write wrote\n"
        "  --allow-errors       a failed request is counted, not fatal; a failed write leaves its\n"
        "                       range unknown until written again\n"
        "  --op-timeout S       a request unanswered for S seconds is a hang (default 120)\n"
        "  --journal FILE       crash mode: writes cover whole sectors and are journaled; each\n"
        "                       FLUSH is journaled (synced) before it is sent and when answered\n"
        "\n"
        "Check (reads the backing file directly, with the server stopped or killed):\n"
        "  --check-journal FILE the journal of earlier runs\n"
        "  --image PATH         the backing file\n"
        "  --all-acked          every answered write of the last run must be there (after a clean\n"
        "                       stop), not only those a FLUSH or FUA covered\n"
        "\n"
        "Exit status: 0 all verified; 1 a mismatch (or a check fault); 2 bad usage; 3 failed\n"
        "requests without --allow-errors, or no connection; 4 the server went away; 5 a hang.\n");
}

struct Options {
    std::string Uri;
    unsigned Connections = 4;
    unsigned Depth = 4;
    double Seconds = 10;
    std::uint64_t Ops = 0;
    std::uint64_t Seed = 0;
    bool SeedGiven = false;
    std::uint64_t SpanMb = 0;
    std::uint64_t MaxBytes = 128 * 1024;
    unsigned ReadPct = 50;
    unsigned FlushPct = 2;
    unsigned FuaPct = 5;
    unsigned UnalignedPct = 30;
    unsigned ZeroPct = 0;
    unsigned TrimPct = 0;
    std::string Initial;
    bool FinalRead = true;
    bool AllowErrors = false;
    bool RacingReads = false;
    double OpTimeout = 120;
    std::string Journal;
    std::string CheckJournal;
    std::string Image;
    bool AllAcked = false;
};

bool ParseNumber(const char* option, const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < low || value > high) {
        std::fprintf(stderr, "zynnbdtorture: %s %s: expected a number from %" PRIu64 " to %" PRIu64 "\n", option,
                     text, low, high);
        return false;
    }
    *out = value;
    return true;
}

// Parses the command line; returns -1 to go on, else an exit status.
int ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return kExitOk;
        }
        auto flag = [&](const char* name) { return arg == name; };
        if (flag("--no-final-read")) {
            o->FinalRead = false;
            continue;
        }
        if (flag("--allow-errors")) {
            o->AllowErrors = true;
            continue;
        }
        if (flag("--racing-reads")) {
            o->RacingReads = true;
            continue;
        }
        if (flag("--all-acked")) {
            o->AllAcked = true;
            continue;
        }
        static const char* const kValued[] = {"--uri", "--initial", "--journal", "--check-journal", "--image",
                                              "--connections", "--depth", "--seconds", "--op-timeout", "--ops",
                                              "--seed", "--span-mb", "--max-kb", "--read-pct", "--flush-pct",
                                              "--fua-pct", "--unaligned-pct", "--zero-pct", "--trim-pct"};
        if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
            std::fprintf(stderr, "zynnbdtorture: %s: unknown option (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zynnbdtorture: %s needs a value (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        const char* value = argv[++i];
        std::uint64_t n = 0;
        bool ok = true;
        if (flag("--uri")) {
            o->Uri = value;
        } else if (flag("--initial")) {
            o->Initial = value;
        } else if (flag("--journal")) {
            o->Journal = value;
        } else if (flag("--check-journal")) {
            o->CheckJournal = value;
        } else if (flag("--image")) {
            o->Image = value;
        } else if (flag("--connections")) {
            ok = ParseNumber(argv[i - 1], value, 1, 1024, &n);
            o->Connections = static_cast<unsigned>(n);
        } else if (flag("--depth")) {
            ok = ParseNumber(argv[i - 1], value, 1, 1024, &n);
            o->Depth = static_cast<unsigned>(n);
        } else if (flag("--seconds")) {
            ok = ParseNumber(argv[i - 1], value, 0, 86400 * 7, &n);
            o->Seconds = static_cast<double>(n);
        } else if (flag("--op-timeout")) {
            ok = ParseNumber(argv[i - 1], value, 1, 86400, &n);
            o->OpTimeout = static_cast<double>(n);
        } else if (flag("--ops")) {
            ok = ParseNumber(argv[i - 1], value, 1, UINT64_MAX, &n);
            o->Ops = n;
        } else if (flag("--seed")) {
            ok = ParseNumber(argv[i - 1], value, 0, UINT64_MAX, &n);
            o->Seed = n;
            o->SeedGiven = true;
        } else if (flag("--span-mb")) {
            ok = ParseNumber(argv[i - 1], value, 1, 1u << 20, &n);
            o->SpanMb = n;
        } else if (flag("--max-kb")) {
            ok = ParseNumber(argv[i - 1], value, 1, 8192, &n);
            o->MaxBytes = n * 1024;
        } else if (flag("--read-pct") || flag("--flush-pct") || flag("--fua-pct") || flag("--unaligned-pct") ||
                   flag("--zero-pct") || flag("--trim-pct")) {
            ok = ParseNumber(argv[i - 1], value, 0, 100, &n);
            unsigned* target = flag("--read-pct")    ? &o->ReadPct
                               : flag("--flush-pct") ? &o->FlushPct
                               : flag("--fua-pct")   ? &o->FuaPct
                               : flag("--zero-pct")  ? &o->ZeroPct
                               : flag("--trim-pct")  ? &o->TrimPct
                                                     : &o->UnalignedPct;
            *target = static_cast<unsigned>(n);
        } else {
            std::fprintf(stderr, "zynnbdtorture: %s: unknown option (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        if (!ok) {
            return kExitUsage;
        }
    }
    if (!o->CheckJournal.empty() || !o->Image.empty()) {
        if (o->CheckJournal.empty() || o->Image.empty() || !o->Uri.empty()) {
            std::fprintf(stderr, "zynnbdtorture: the check needs --check-journal FILE and --image PATH, and no --uri\n");
            return kExitUsage;
        }
        return -1;
    }
    if (o->Uri.empty()) {
        std::fprintf(stderr, "zynnbdtorture: --uri is required (see --help)\n");
        return kExitUsage;
    }
    if (o->AllAcked) {
        std::fprintf(stderr, "zynnbdtorture: --all-acked belongs to the check (--check-journal)\n");
        return kExitUsage;
    }
    if (!o->Journal.empty() && (o->ZeroPct != 0 || o->TrimPct != 0)) {
        std::fprintf(stderr, "zynnbdtorture: --zero-pct and --trim-pct do not go with --journal, whose check knows writes only\n");
        return kExitUsage;
    }
    if (o->FlushPct + o->ZeroPct + o->TrimPct > 100) {
        std::fprintf(stderr, "zynnbdtorture: --flush-pct %u, --zero-pct %u and --trim-pct %u add up to more than 100\n",
                     o->FlushPct, o->ZeroPct, o->TrimPct);
        return kExitUsage;
    }
    return -1;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

int RunCheck(const Options& o)
{
    std::string text;
    std::string image;
    std::string error;
    if (!ReadWholeFile(o.CheckJournal, &text, &error) || !ReadWholeFile(o.Image, &image, &error)) {
        std::fprintf(stderr, "zynnbdtorture: %s\n", error.c_str());
        return kExitUsage;
    }
    Journal journal;
    if (!ParseJournal(text, &journal, &error)) {
        std::fprintf(stderr, "zynnbdtorture: %s: %s\n", o.CheckJournal.c_str(), error.c_str());
        return kExitUsage;
    }
    const CheckResult result = CheckJournal(journal, reinterpret_cast<const std::uint8_t*>(image.data()),
                                            image.size(), o.AllAcked);
    for (const std::string& fault : result.Faults) {
        std::printf("FAULT: %s\n", fault.c_str());
    }
    std::printf("check %s: runs %u, writes %zu, flushes %zu (%zu answered); sectors %" PRIu64 ", covered %" PRIu64
                " (newer %" PRIu64 "), stale %" PRIu64 ", torn %" PRIu64 ", mixed 4K blocks %" PRIu64 ": %s\n",
                o.Image.c_str(), journal.LastRun, journal.Writes.size(), journal.Flushes, journal.FlushesAcked,
                result.Sectors, result.Required, result.Newer, result.Stale, result.Torn, result.MixedBlocks,
                result.Ok() ? "ok" : "FAILED");
    return result.Ok() ? kExitOk : kExitMismatch;
}

// ---- the load ----

struct Shared;

// Zero is WRITE_ZEROES; a trim is advice, so the data must read the same after it.
enum class OpKind { Read, Write, Flush, Zero, Trim };

const char* KindName(OpKind kind)
{
    switch (kind) {
    case OpKind::Read:
        return "read";
    case OpKind::Write:
        return "write";
    case OpKind::Flush:
        return "FLUSH";
    case OpKind::Zero:
        return "WRITE_ZEROES";
    case OpKind::Trim:
        return "TRIM";
    }
    return "?";
}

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

    bool TakeStripes(std::uint64_t offset, std::uint64_t length)
    {
        const std::uint64_t first = offset / kStripe;
        const std::uint64_t last = (offset + length - 1) / kStripe;
        for (std::uint64_t s = first; s <= last; s++) {
            bool expected = false;
            if (!Held[s].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                for (std::uint64_t t = first; t < s; t++) {
                    Held[t].store(false, std::memory_order_release);
                }
                return false;
            }
        }
        return true;
    }
    void GiveStripes(std::uint64_t offset, std::uint64_t length)
    {
        for (std::uint64_t s = offset / kStripe; s <= (offset + length - 1) / kStripe; s++) {
            Held[s].store(false, std::memory_order_release);
        }
    }

    // Takes what a read or write needs to be sent; false when a request in flight is in the way.
    // A write's buffer is filled before.
    bool Hold(Op* op)
    {
        if (!Opt.RacingReads) {
            return TakeStripes(op->Offset, op->Length);
        }
        const std::uint64_t first = op->Offset / kStripe;
        const std::uint64_t last = (op->Offset + op->Length - 1) / kStripe;
        std::lock_guard<std::mutex> guard(RaceLock);
        if (op->Kind != OpKind::Read) {
            for (std::uint64_t s = first; s <= last; s++) {
                if (States[s].Writer != nullptr) {
                    return false;
                }
            }
            for (std::uint64_t s = first; s <= last; s++) {
                States[s].Writer = op;
                for (Op* reader : States[s].Readers) {
                    if (op->Buffer != nullptr && reader->Overlaps(*op)) {
                        reader->AddRace(*op);
                    }
                }
            }
            if (Recent.size() < 256) {
                Recent.emplace_back(op->Offset, op->Length);
            } else {
                Recent[RecentNext++ % Recent.size()] = {op->Offset, op->Length};
            }
            return true;
        }
        op->Snapshot.assign(Model.begin() + static_cast<std::ptrdiff_t>(op->Offset),
                            Model.begin() + static_cast<std::ptrdiff_t>(op->Offset + op->Length));
        for (std::uint64_t s = first; s <= last; s++) {
            States[s].Readers.push_back(op);
            if (States[s].Writer != nullptr && States[s].Writer->Buffer != nullptr && States[s].Writer->Overlaps(*op)) {
                op->AddRace(*States[s].Writer);
            }
        }
        return true;
    }

    // Gives back what Hold took; for an answered write, first puts its data in the model, and
    // for a failed one marks its range unknown.
    void Release(Op* op, bool written, bool failed)
    {
        auto update = [&] {
            if (written) {
                std::memcpy(Model.data() + op->Offset, op->Buffer.get(), op->Length);
                std::memset(Known.data() + op->Offset, 1, op->Length);
            } else if (failed) {
                // It may have reached the export in part, or not at all.
                std::memset(Known.data() + op->Offset, 0, op->Length);
            }
        };
        if (!Opt.RacingReads) {
            update();
            GiveStripes(op->Offset, op->Length);
            return;
        }
        std::lock_guard<std::mutex> guard(RaceLock);
        update();
        for (std::uint64_t s = op->Offset / kStripe; s <= (op->Offset + op->Length - 1) / kStripe; s++) {
            if (op->Kind != OpKind::Read) {
                States[s].Writer = nullptr;
            } else {
                auto& readers = States[s].Readers;
                readers.erase(std::find(readers.begin(), readers.end(), op));
            }
        }
    }

    // A recent write's range, for a racing read to aim at; false when none.
    bool RecentRange(std::uint64_t pick, std::uint64_t* offset, std::uint64_t* length)
    {
        std::lock_guard<std::mutex> guard(RaceLock);
        if (Recent.empty()) {
            return false;
        }
        std::tie(*offset, *length) = Recent[pick % Recent.size()];
        return true;
    }

    // Appends one record; sync for the FLUSH records.
    void Journal(const std::string& line, bool sync)
    {
        if (JournalFd < 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(JournalLock);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left != 0) {
            const ssize_t put = write(JournalFd, data, left);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                std::fprintf(stderr, "zynnbdtorture: writing the journal %s: %s\n", Opt.Journal.c_str(),
                             std::strerror(errno));
                std::exit(kExitErrors);
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
        if (sync && fsync(JournalFd) != 0) {
            std::fprintf(stderr, "zynnbdtorture: syncing the journal %s: %s\n", Opt.Journal.c_str(), std::strerror(errno));
            std::exit(kExitErrors);
        }
    }

    void Report(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(ReportLock);
        if (Reported++ < 20) {
            std::fprintf(stderr, "zynnbdtorture: %s\n", text.c_str());
        }
    }
};

struct Connection {
    Shared* S = nullptr;
    unsigned Index = 0;
    nbd_handle* Handle = nullptr;
    std::mt19937_64 Random;
    std::vector<Op*> InFlight;
    bool Dead = false;

    std::uint64_t Below(std::uint64_t n) { return n <= 1 ? 0 : Random() % n; }

    // Checks a read's data against the model.
    void Verify(const Op& op)
    {
        const bool racing = S->Opt.RacingReads;
        const std::uint8_t* got = op.Buffer.get();
        const std::uint8_t* want = racing ? op.Snapshot.data() : S->Model.data() + op.Offset;
        if (std::memcmp(got, want, op.Length) == 0) {
            return;
        }
        std::unique_lock<std::mutex> guard(S->RaceLock, std::defer_lock);
        if (racing) {
            guard.lock();  // Known and the races
        }
        const std::uint8_t* known = S->Known.data() + op.Offset;
        // A byte under a racing write may be the one it wrote.
        auto raced = [&op, got](std::uint64_t i) {
            const std::uint64_t at = op.Offset + i;
            for (const Race& race : op.Races) {
                if (at >= race.Offset && at < race.Offset + race.Length && race.Data[at - race.Offset] == got[i]) {
                    return true;
                }
            }
            return false;
        };
        std::uint64_t first = op.Length;
        std::uint64_t bad = 0;
        for (std::uint64_t i = 0; i < op.Length; i++) {
            if (got[i] != want[i] && known[i] != 0 && !raced(i)) {
                first = std::min(first, i);
                bad++;
            }
        }
        if (bad == 0) {
            return;  // only bytes a failed write left unknown differ
        }
        S->Count.Mismatches++;
        const std::uint64_t at = op.Offset + first;
        const std::uint64_t sector = at / kSectorSize;
        std::uint8_t wantSector[kSectorSize];
        std::uint8_t gotSector[kSectorSize];
        const std::uint64_t sectorStart = sector * kSectorSize;
        std::string wantText = "unknown";
        std::string gotText = "unknown";
        if (sectorStart >= op.Offset && sectorStart + kSectorSize <= op.Offset + op.Length) {
            std::memcpy(wantSector, want + (sectorStart - op.Offset), kSectorSize);
            std::memcpy(gotSector, got + (sectorStart - op.Offset), kSectorSize);
            wantText = DescribeSector(wantSector, sector);
            gotText = DescribeSector(gotSector, sector);
        }
        char text[512];
        std::snprintf(text, sizeof(text),
                      "MISMATCH: connection %u read %" PRIu64 "+%" PRIu64 ": %" PRIu64
                      " bytes differ, the first at offset %" PRIu64 " (sector %" PRIu64
                      "): expected %s, got %s (%zu racing write(s))",
                      Index, op.Offset, op.Length, bad, at, sector, wantText.c_str(), gotText.c_str(),
                      op.Races.size());
        S->Report(text);
    }

    // The answer to one request (libnbd calls it from nbd_poll on this thread).
    void Done(Op* op, int error)
    {
        InFlight.erase(std::find(InFlight.begin(), InFlight.end(), op));
        const auto waited = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - op->Sent).count());
        const auto kind = static_cast<std::size_t>(op->Kind);
        S->Count.Waited[kind] += waited;
        std::uint64_t slowest = S->Count.Slowest[kind].load();
        while (waited > slowest && !S->Count.Slowest[kind].compare_exchange_weak(slowest, waited)) {
        }
        // The connection's end fails every request in flight, some before the handle counts as dead.
        const bool gone = error != 0 && (nbd_aio_is_dead(Handle) > 0 || error == ENOTCONN || error == ECONNRESET ||
                                         error == EPIPE || error == ESHUTDOWN);
        if (gone) {
            Dead = true;
        }
        if (error != 0 && !gone) {
            S->Count.Errors++;
            if (!S->Opt.AllowErrors) {
                S->Report(std::string(KindName(op->Kind)) + " " + std::to_string(op->Offset) + "+" + std::to_string(op->Length) + " failed: " +
                          std::strerror(error));
            }
        }
        switch (op->Kind) {
        case OpKind::Read:
            if (error == 0) {
                S->Count.BytesRead += op->Length;
                if (S->Opt.RacingReads) {
                    std::lock_guard<std::mutex> guard(S->RaceLock);
                    S->Count.Raced += op->Races.empty() ? 0 : 1;
                }
                Verify(*op);
            }
            S->Release(op, false, false);
            break;
        case OpKind::Write:
            if (error == 0) {
                S->Count.BytesWritten += op->Length;
                char line[128];
                std::snprintf(line, sizeof(line), "W %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %d\n", S->Run, op->Seq,
                              op->Offset / kSectorSize, op->Length / kSectorSize, op->Fua ? 1 : 0);
                S->Journal(line, false);  // before the stripes are free: a sector's records keep their order
            }
            S->Release(op, error == 0, error != 0);
            break;
        case OpKind::Flush:
            if (error == 0) {
                S->Journal("A " + std::to_string(S->Run) + " " + std::to_string(op->Fid) + "\n", true);
            }
            break;
        case OpKind::Zero:
            S->Release(op, error == 0, error != 0);
            break;
        case OpKind::Trim:
            S->Release(op, false, false);
            break;
        }
        delete op;
    }

    static int OnDone(void* context, int* error)
    {
        auto* op = static_cast<Op*>(context);
        op->Owner->Done(op, *error);
        return 1;  // retire the command
    }

    // A range of the span: 4 KiB-aligned, or any offset and length; within whole sectors in
    // crash mode for writes.
    void PickRange(bool write, std::uint64_t* offset, std::uint64_t* length)
    {
        const std::uint64_t max = std::min<std::uint64_t>(S->Opt.MaxBytes, S->Span);
        const bool sectors = write && S->JournalFd >= 0;
        const bool unaligned = Below(100) < S->Opt.UnalignedPct;
        std::uint64_t unit = unaligned ? (sectors ? kSectorSize : 1) : kBlockSize;
        if (max < unit) {
            unit = sectors ? kSectorSize : 1;
        }
        // Small requests most of the time, large ones now and then.
        std::uint64_t units = max / unit;
        if (Below(4) != 0) {
            units = std::min<std::uint64_t>(units, (16 * 1024) / unit + 1);
        }
        *length = (1 + Below(units)) * unit;
        *offset = Below((S->Span - *length) / unit + 1) * unit;
    }

    bool Budget()
    {
        if (S->Stop.load() || Clock::now() >= S->Deadline) {
            S->Stop = true;
            return false;
        }
        if (S->Opt.Ops != 0) {
            std::uint64_t left = S->Budget.load();
            do {
                if (left == 0) {
                    S->Stop = true;
                    return false;
                }
            } while (!S->Budget.compare_exchange_weak(left, left - 1));
        }
        return true;
    }

    // Sends one random request; false when none could be sent now.
    bool SubmitOne()
    {
        auto op = std::make_unique<Op>();
        op->Owner = this;
        const std::uint64_t roll = Below(100);
        if (roll < S->Opt.FlushPct) {
            op->Kind = OpKind::Flush;
        } else if (roll < S->Opt.FlushPct + S->Opt.ZeroPct + S->Opt.TrimPct) {
            op->Kind = roll < S->Opt.FlushPct + S->Opt.ZeroPct ? OpKind::Zero : OpKind::Trim;
            op->Fua = Below(100) < S->Opt.FuaPct;
            bool taken = false;
            for (int attempt = 0; attempt < 8 && !taken; attempt++) {
                PickRange(true, &op->Offset, &op->Length);
                op->Buffer = nullptr;
                if (op->Kind == OpKind::Zero) {
                    op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[op->Length]());
                }
                taken = S->Hold(op.get());
            }
            if (!taken) {
                return false;
            }
        } else {
            op->Kind = Below(100) < S->Opt.ReadPct ? OpKind::Read : OpKind::Write;
            const bool write = op->Kind == OpKind::Write;
            if (write) {
                op->Seq = MakeSeq(S->Run, S->NextSeq++);
                op->Fua = Below(100) < S->Opt.FuaPct;
            }
            bool taken = false;
            for (int attempt = 0; attempt < 8 && !taken; attempt++) {
                if (write || !S->Opt.RacingReads || Below(2) == 0 ||
                    !S->RecentRange(Random(), &op->Offset, &op->Length)) {
                    PickRange(write, &op->Offset, &op->Length);
                }
                op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[op->Length]);
                if (write) {
                    FillRange(op->Buffer.get(), op->Offset, op->Length, op->Seq, Index);
                }
                taken = S->Hold(op.get());
            }
            if (!taken) {
                return false;
            }
        }
        if (!Budget()) {
            if (op->Kind != OpKind::Flush) {
                S->Release(op.get(), false, false);
            }
            return false;
        }
        nbd_completion_callback done{OnDone, op.get(), nullptr};
        int64_t cookie = -1;
        op->Sent = Clock::now();
        Op* raw = op.get();
        switch (op->Kind) {
        case OpKind::Read:
            S->Count.Reads++;
            InFlight.push_back(raw);
            cookie = nbd_aio_pread(Handle, op->Buffer.get(), op->Length, op->Offset, done, 0);
            break;
        case OpKind::Write:
            S->Count.Writes++;
            InFlight.push_back(raw);
            cookie = nbd_aio_pwrite(Handle, op->Buffer.get(), op->Length, op->Offset, done,
                                    op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
            break;
        case OpKind::Zero:
            S->Count.Zeros++;
            InFlight.push_back(raw);
            cookie = nbd_aio_zero(Handle, op->Length, op->Offset, done, op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
            break;
        case OpKind::Trim:
            S->Count.Trims++;
            InFlight.push_back(raw);
            cookie = nbd_aio_trim(Handle, op->Length, op->Offset, done, op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
            break;
        case OpKind::Flush:
            op->Fid = S->NextFid++;
            S->Journal("S " + std::to_string(S->Run) + " " + std::to_string(op->Fid) + "\n", true);
            S->Count.Flushes++;
            InFlight.push_back(raw);
            cookie = nbd_aio_flush(Handle, done, 0);
            break;
        }
        if (cookie < 0) {
            // Not sent: libnbd does not call the completion.
            InFlight.pop_back();
            if (op->Kind != OpKind::Flush) {
                S->Release(op.get(), false, false);
            }
            if (nbd_aio_is_dead(Handle) > 0 || nbd_aio_is_closed(Handle) > 0) {
                Dead = true;
            } else {
                S->Count.Errors++;
                S->Report(std::string("a request could not be sent: ") + nbd_get_error());
            }
            return false;
        }
        op.release();  // OnDone owns it now
        return true;
    }

    // Sends a read of [offset, offset + length) and waits for it (the final read-back).
    bool ReadBack(std::uint64_t offset, std::uint64_t length)
    {
        auto op = std::make_unique<Op>();
        op->Owner = this;
        op->Kind = OpKind::Read;
        op->Offset = offset;
        op->Length = length;
        op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[length]);
        while (!S->Hold(op.get())) {
            std::this_thread::yield();  // another connection's read-back of a shared stripe
        }
        op->Sent = Clock::now();
        Op* raw = op.get();
        InFlight.push_back(raw);
        S->Count.Reads++;
        if (nbd_aio_pread(Handle, op->Buffer.get(), length, offset, nbd_completion_callback{OnDone, raw, nullptr}, 0) < 0) {
            InFlight.pop_back();
            S->Release(raw, false, false);
            Dead = true;
            return false;
        }
        op.release();
        return Pump(true);
    }

    // Waits for answers; with all, until none is in flight. False when the connection died or
    // a request hung.
    bool Pump(bool all)
    {
        do {
            if (nbd_poll(Handle, 200) < 0) {
                Dead = true;
            }
            if (Dead) {
                return false;
            }
            const auto now = Clock::now();
            for (const Op* op : InFlight) {
                if (std::chrono::duration<double>(now - op->Sent).count() > S->Opt.OpTimeout) {
                    S->Report("HANG: connection " + std::to_string(Index) + ": a " +
                              KindName(op->Kind) +
                              " of " + std::to_string(op->Offset) + "+" + std::to_string(op->Length) +
                              " is unanswered after " + std::to_string(static_cast<int>(S->Opt.OpTimeout)) + " s");
                    S->Hung = true;
                    S->Stop = true;
                    return false;
                }
            }
            if (S->Hung.load()) {
                return false;
            }
        } while (all && !InFlight.empty());
        return true;
    }

    void Run()
    {
        while (!Dead && !S->Hung.load()) {
            bool sent = false;
            while (!S->Stop.load() && InFlight.size() < S->Opt.Depth && SubmitOne()) {
                sent = true;
            }
            if (S->Stop.load() && InFlight.empty()) {
                break;
            }
            if (InFlight.empty() && !sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // every stripe tried was busy
                continue;
            }
            if (!Pump(false)) {
                break;
            }
        }
        if (Dead) {
            S->Gone = true;
            S->Stop = true;
        }
    }

    // Reads its share of the span back, in pieces of at most a MB.
    void FinalRead(unsigned connections)
    {
        const std::uint64_t piece = 1024 * 1024;
        const std::uint64_t pieces = (S->Span + piece - 1) / piece;
        for (std::uint64_t p = Index; p < pieces && !Dead && !S->Hung.load(); p += connections) {
            const std::uint64_t offset = p * piece;
            if (!ReadBack(offset, std::min(piece, S->Span - offset))) {
                break;
            }
        }
        if (Dead) {
            S->Gone = true;
        }
    }
};

bool LoadInitial(Shared* s)
{
    const int fd = open(s->Opt.Initial.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "zynnbdtorture: --initial %s: %s\n", s->Opt.Initial.c_str(), std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) < s->Span) {
        std::fprintf(stderr, "zynnbdtorture: --initial %s holds %lld bytes, fewer than the span of %" PRIu64 "\n",
                     s->Opt.Initial.c_str(), static_cast<long long>(st.st_size), s->Span);
        close(fd);
        return false;
    }
    std::uint64_t done = 0;
    while (done < s->Span) {
        const ssize_t got = pread(fd, s->Model.data() + done, s->Span - done, static_cast<off_t>(done));
        if (got <= 0) {
            std::fprintf(stderr, "zynnbdtorture: --initial %s: read failed at %" PRIu64 "\n", s->Opt.Initial.c_str(), done);
            close(fd);
            return false;
        }
        done += static_cast<std::uint64_t>(got);
    }
    close(fd);
    return true;
}

// The run number of this run in the journal (one more than the last), and its R record.
bool OpenJournal(Shared* s)
{
    std::string text;
    std::string error;
    if (access(s->Opt.Journal.c_str(), F_OK) == 0 && !ReadWholeFile(s->Opt.Journal, &text, &error)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s\n", error.c_str());
        return false;
    }
    Journal journal;
    if (!ParseJournal(text, &journal, &error)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s: %s\n", s->Opt.Journal.c_str(), error.c_str());
        return false;
    }
    if (!text.empty() && text.back() != '\n') {
        // A record cut short by a kill of an earlier run: end it so the next record stands alone.
        text.clear();
        s->JournalFd = open(s->Opt.Journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (s->JournalFd >= 0 && write(s->JournalFd, "\n", 1) != 1) {
            close(s->JournalFd);
            s->JournalFd = -1;
        }
    } else {
        s->JournalFd = open(s->Opt.Journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (s->JournalFd < 0) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s: %s\n", s->Opt.Journal.c_str(), std::strerror(errno));
        return false;
    }
    s->Run = journal.LastRun + 1;
    if (s->Run >= (1u << 24)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s already holds %u runs, the most it can\n",
                     s->Opt.Journal.c_str(), journal.LastRun);
        return false;
    }
    s->Journal("R " + std::to_string(s->Run) + "\n", true);
    return true;
}

int RunLoad(const Options& o)
{
    auto s = std::make_unique<Shared>();
    s->Opt = o;
    s->Run = 0;
    if (!o.SeedGiven) {
        s->Opt.Seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t size = 0;
    for (unsigned i = 0; i < o.Connections; i++) {
        auto c = std::make_unique<Connection>();
        c->S = s.get();
        c->Index = i;
        c->Random.seed(s->Opt.Seed * 1000003u + i);
        c->Handle = nbd_create();
        if (c->Handle == nullptr || nbd_connect_uri(c->Handle, o.Uri.c_str()) != 0) {
            std::fprintf(stderr, "zynnbdtorture: connection %u to %s: %s\n", i, o.Uri.c_str(), nbd_get_error());
            if (c->Handle != nullptr) {
                nbd_close(c->Handle);
            }
            for (auto& other : connections) {
                nbd_close(other->Handle);
            }
            return kExitErrors;
        }
        const int64_t got = nbd_get_size(c->Handle);
        if (i == 0) {
            size = static_cast<std::uint64_t>(got < 0 ? 0 : got);
            if (o.Connections > 1 && nbd_can_multi_conn(c->Handle) != 1) {
                std::fprintf(stderr, "zynnbdtorture: %s does not offer multi-connection; the model of %u connections needs it\n",
                             o.Uri.c_str(), o.Connections);
                nbd_close(c->Handle);
                return kExitErrors;
            }
        }
        connections.push_back(std::move(c));
    }
    s->Span = size;
    if (o.SpanMb != 0) {
        if (o.SpanMb * 1024 * 1024 > size) {
            std::fprintf(stderr, "zynnbdtorture: --span-mb %" PRIu64 " is more than the export's %" PRIu64 " bytes\n",
                         o.SpanMb, size);
            for (auto& c : connections) {
                nbd_close(c->Handle);
            }
            return kExitUsage;
        }
        s->Span = o.SpanMb * 1024 * 1024;
    }
    s->Span -= s->Span % kSectorSize;
    if (s->Span < kSectorSize) {
        std::fprintf(stderr, "zynnbdtorture: the export %s holds %" PRIu64 " bytes, less than a sector\n", o.Uri.c_str(), size);
        for (auto& c : connections) {
            nbd_close(c->Handle);
        }
        return kExitErrors;
    }
    s->Model.assign(s->Span, 0);
    s->Known.assign(s->Span, 1);
    s->Stripes = (s->Span + kStripe - 1) / kStripe;
    s->Held.reset(new std::atomic<bool>[s->Stripes]);
    if (o.RacingReads) {
        s->States.resize(s->Stripes);
    }
    for (std::uint64_t i = 0; i < s->Stripes; i++) {
        s->Held[i].store(false);
    }
    s->Budget = o.Ops;
    bool ready = (o.Initial.empty() || LoadInitial(s.get())) && (o.Journal.empty() || OpenJournal(s.get()));
    if (!ready) {
        for (auto& c : connections) {
            nbd_close(c->Handle);
        }
        return kExitUsage;
    }
    std::printf("zynnbdtorture: %u connection(s), depth %u, span %" PRIu64 " bytes, seed %" PRIu64 "%s\n",
                o.Connections, o.Depth, s->Span, s->Opt.Seed,
                o.Journal.empty() ? "" : (", journal run " + std::to_string(s->Run)).c_str());
    std::fflush(stdout);

    const auto start = Clock::now();
    s->Deadline = start + std::chrono::microseconds(static_cast<std::int64_t>(o.Seconds * 1e6));
    std::vector<std::thread> threads;
    for (auto& c : connections) {
        threads.emplace_back([&c] { c->Run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    threads.clear();
    if (o.FinalRead && !s->Gone.load() && !s->Hung.load()) {
        for (auto& c : connections) {
            threads.emplace_back([&c, &o] { c->FinalRead(o.Connections); });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    for (auto& c : connections) {
        if (!c->Dead && !s->Hung.load()) {
            nbd_shutdown(c->Handle, 0);
        }
        nbd_close(c->Handle);
    }
    std::uint64_t unknown = 0;
    for (std::uint8_t k : s->Known) {
        unknown += k == 0 ? 1 : 0;
    }
    const Counts& n = s->Count;
    const std::uint64_t ops = n.Reads + n.Writes + n.Flushes + n.Zeros + n.Trims;
    std::printf("zynnbdtorture: ops %" PRIu64 " (reads %" PRIu64 ", writes %" PRIu64 ", flushes %" PRIu64
                "%s), bytes read %" PRIu64 ", written %" PRIu64 ", errors %" PRIu64 ", mismatches %" PRIu64
                ", unknown bytes %" PRIu64 ", %.0f ops/s over %.1f s%s\n",
                ops, n.Reads.load(), n.Writes.load(), n.Flushes.load(),
                n.Zeros + n.Trims == 0 ? ""
                                       : (", zeroes " + std::to_string(n.Zeros.load()) + ", trims " +
                                          std::to_string(n.Trims.load()))
                                             .c_str(),
                n.BytesRead.load(), n.BytesWritten.load(),
                n.Errors.load(), n.Mismatches.load(), unknown, static_cast<double>(ops) / std::max(loadSeconds, 1e-3),
                loadSeconds,
                o.RacingReads ? (", " + std::to_string(n.Raced.load()) + " reads raced a write").c_str() : "");
    const std::uint64_t done[5] = {n.Reads, n.Writes, n.Flushes, n.Zeros, n.Trims};
    std::string latency;
    for (std::size_t kind = 0; kind < 5; kind++) {
        if (done[kind] != 0) {
            char text[96];
            std::snprintf(text, sizeof(text), "%s%s %.1f/%.1f", latency.empty() ? "" : ", ",
                          KindName(static_cast<OpKind>(kind)),
                          static_cast<double>(n.Waited[kind]) / 1000.0 / static_cast<double>(done[kind]),
                          static_cast<double>(n.Slowest[kind]) / 1000.0);
            latency += text;
        }
    }
    std::printf("zynnbdtorture: answer times in ms, mean/longest: %s\n", latency.c_str());
    if (s->JournalFd >= 0) {
        fsync(s->JournalFd);
        close(s->JournalFd);
    }
    if (n.Mismatches != 0) {
        std::printf("zynnbdtorture: FAILED: %" PRIu64 " read(s) returned other data than written\n", n.Mismatches.load());
        return kExitMismatch;
    }
    if (s->Hung.load()) {
        std::printf("zynnbdtorture: FAILED: a request hung\n");
        return kExitHang;
    }
    if (n.Errors != 0 && !o.AllowErrors) {
        std::printf("zynnbdtorture: FAILED: %" PRIu64 " request(s) failed\n", n.Errors.load());
        return kExitErrors;
    }
    if (s->Gone.load()) {
        std::printf("zynnbdtorture: the server went away\n");
        return kExitGone;
    }
    std::printf("zynnbdtorture: ok\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const int status = ParseOptions(argc, argv, &options);
    if (status >= 0) {
        return status;
    }
    return options.CheckJournal.empty() ? RunLoad(options) : RunCheck(options);
}
