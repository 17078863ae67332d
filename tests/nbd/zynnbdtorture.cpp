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
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "options.h"
#include "torture.h"

namespace {

using namespace zyn::torture;

// Check mode: reads the journal and the image file whole, runs CheckJournal, then prints the kept
// faults and a summary line. Unreadable or unparsable input exits with kExitUsage; otherwise the
// result chooses between kExitOk and kExitMismatch.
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
    // The image arrives as a string, so its bytes are reinterpreted as unsigned for the check.
    // Since the sector count is length / 512, a tail shorter than a sector is not checked.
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

// Fills the model with the first Span bytes of the --initial file, so reads are checked against
// what the export held before the load. It writes into Model, so it must run after Model is sized
// to Span.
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
    // A file shorter than the span is refused before any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) < s->Span) {
        std::fprintf(stderr, "zynnbdtorture: --initial %s holds %lld bytes, fewer than the span of %" PRIu64 "\n",
                     s->Opt.Initial.c_str(), static_cast<long long>(st.st_size), s->Span);
        close(fd);
        return false;
    }
    std::uint64_t done = 0;
    while (done < s->Span) {
        // pread may return fewer bytes than asked; the loop resumes at done, and either 0 (end of
        // file) or an error stops it.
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
    // A missing journal leaves text empty, which parses to LastRun 0 and makes this run 1. An
    // existing journal that cannot be read is an error.
    if (access(s->Opt.Journal.c_str(), F_OK) == 0 && !ReadWholeFile(s->Opt.Journal, &text, &error)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s\n", error.c_str());
        return false;
    }
    Journal journal;
    // Parsing both validates the existing journal and yields the last run number; the parser
    // ignores a cut-short last record.
    if (!ParseJournal(text, &journal, &error)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s: %s\n", s->Opt.Journal.c_str(), error.c_str());
        return false;
    }
    if (!text.empty() && text.back() != '\n') {
        // A record cut short by a kill of an earlier run: end it so the next record stands alone.
        text.clear();
        // The file exists on this path, so there is no O_CREAT; O_APPEND makes every write land at
        // the end.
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
    // The parser refuses runs of 2^24 and above, so a journal reaching that number could not be
    // read back.
    if (s->Run >= (1u << 24)) {
        std::fprintf(stderr, "zynnbdtorture: --journal %s already holds %u runs, the most it can\n",
                     s->Opt.Journal.c_str(), journal.LastRun);
        return false;
    }
    s->Journal("R " + std::to_string(s->Run) + "\n", true);
    return true;
}

// Load mode: opens every connection, then sizes the span and the model. It optionally loads the
// initial contents and opens the journal, and runs one thread per connection until all finish. It
// may then read everything back, and finally prints counts and latencies and chooses the exit
// status.
int RunLoad(const Options& o)
{
    auto s = std::make_unique<Shared>();
    s->Opt = o;
    s->Run = 0;
    // Without --seed the clock supplies one, and it is printed with the other settings below.
    if (!o.SeedGiven) {
        s->Opt.Seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t size = 0;
    for (unsigned i = 0; i < o.Connections; i++) {
        auto c = std::make_unique<Connection>();
        c->S = s.get();
        c->Index = i;
        // Seed * 1000003 + i gives each connection its own stream from one seed: with seed 5,
        // connection 0 uses 5000015 and connection 1 uses 5000016.
        c->Random.seed(s->Opt.Seed * 1000003u + i);
        c->Handle = nbd_create();
        // On any failure, the connections opened so far are closed before returning.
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
        // Only the first connection's size counts. A negative answer becomes 0, which then fails
        // the one-sector check below.
        const int64_t got = nbd_get_size(c->Handle);
        if (i == 0) {
            size = static_cast<std::uint64_t>(got < 0 ? 0 : got);
            // With more than one connection the server must offer multi-connection, because one
            // model describes the export for all of them. At this point only this first handle is
            // open, so closing it is enough.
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
        // --span-mb limits the load to the first MiB of the export and must not exceed its size; 4
        // gives a span of 4194304 bytes.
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
    // The span is cut to whole sectors, so an export of 1000 bytes gives 512.
    s->Span -= s->Span % kSectorSize;
    if (s->Span < kSectorSize) {
        std::fprintf(stderr, "zynnbdtorture: the export %s holds %" PRIu64 " bytes, less than a sector\n", o.Uri.c_str(), size);
        for (auto& c : connections) {
            nbd_close(c->Handle);
        }
        return kExitErrors;
    }
    // The model starts as zeros with every byte marked known; bytes whose Known flag is 0 at the
    // end are reported as unknown.
    s->Model.assign(s->Span, 0);
    s->Known.assign(s->Span, 1);
    // Rounded up, so a partial last stripe still gets its flag.
    s->Stripes = (s->Span + kStripe - 1) / kStripe;
    // One atomic flag per stripe, all cleared before any thread starts; per-stripe state is kept
    // only with --racing-reads.
    s->Held.reset(new std::atomic<bool>[s->Stripes]);
    if (o.RacingReads) {
        s->States.resize(s->Stripes);
    }
    for (std::uint64_t i = 0; i < s->Stripes; i++) {
        s->Held[i].store(false);
    }
    s->Budget = o.Ops;
    // Short-circuits: the journal is opened only after the initial contents have loaded, and each
    // step is skipped when its option is empty.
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
    // The deadline is taken after setup, so connecting and loading do not count against the run
    // time.
    s->Deadline = start + std::chrono::microseconds(static_cast<std::int64_t>(o.Seconds * 1e6));
    std::vector<std::thread> threads;
    for (auto& c : connections) {
        // Each thread holds a reference to its unique_ptr in connections, which is not changed
        // until every thread is joined.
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
    // A connection is shut down only when it is alive and nothing hung; every handle is closed
    // either way.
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
    // Zeroes and trims appear in the summary only when some happened.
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
    // The order reads, writes, flushes, zeros, trims is used as OpKind's order for KindName and
    // for the Waited and Slowest arrays. Kinds with no requests are left out. Totals are divided
    // by 1000 to print milliseconds, and the mean divides the total by the number of requests
    // done.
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
    // The journal is synced before closing, so its records are on disk when the client exits.
    if (s->JournalFd >= 0) {
        fsync(s->JournalFd);
        close(s->JournalFd);
    }
    // The exit status follows the first condition that holds: mismatches, then a hang, then errors
    // unless AllowErrors, then the server gone, else ok.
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

// A non-negative status from ParseOptions ends the program at once. Otherwise, a set check journal
// selects check mode instead of load mode.
int main(int argc, char** argv)
{
    Options options;
    const int status = ParseOptions(argc, argv, &options);
    if (status >= 0) {
        return status;
    }
    return options.CheckJournal.empty() ? RunLoad(options) : RunCheck(options);
}
