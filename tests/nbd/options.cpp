// zynnbdtorture's command line.
#include "options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "torture.h"

namespace zyn::torture {
namespace {

// Parses text as an unsigned number within [low, high] into *out. Base 0 lets strtoull take
// decimal, 0x-prefixed hex or leading-0 octal, so "0x10" gives 16 and "010" gives 8. On failure it
// prints the option and the allowed range, and *out is left untouched.
bool ParseNumber(const char* option, const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t* out)
{
    char* end = nullptr;
    // strtoull sets errno only on overflow (ERANGE), so errno is cleared first; otherwise a stale
    // value from an earlier call would reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // Rejects overflow, text with no digits (end == text), trailing characters such as "12k", and
    // a leading '-', which strtoull would otherwise wrap to a huge unsigned value. Also rejects
    // anything outside the range: "--depth 0" fails because low is 1.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < low || value > high) {
        std::fprintf(stderr, "zynnbdtorture: %s %s: expected a number from %" PRIu64 " to %" PRIu64 "\n", option,
                     text, low, high);
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

void Usage(FILE* to)
{
    // The exit statuses listed at the end are kExitOk through kExitHang in options.h, in the same
    // order.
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

// Walks argv once. Flags without a value set a bool and continue, and valued options consume the
// next argument. A repeated option simply overwrites the earlier one. Returns -1 when the caller
// should go on, for both the load and the check; kExitOk after --help; kExitUsage on any error.
int ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // --help returns at once, even if later arguments would be invalid.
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
        // Matching against the list of valued options first separates an unknown option from a
        // known one that lacks its value.
        if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
            std::fprintf(stderr, "zynnbdtorture: %s: unknown option (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zynnbdtorture: %s needs a value (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        // i now points at the value, so argv[i - 1] below is the option's name, which ParseNumber
        // uses in its message.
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
            // When the parse fails, n stays 0 and is stored anyway. That is harmless because the
            // !ok check below returns kExitUsage before the options are used.
            ok = ParseNumber(argv[i - 1], value, 1, 1024, &n);
            o->Connections = static_cast<unsigned>(n);
        } else if (flag("--depth")) {
            ok = ParseNumber(argv[i - 1], value, 1, 1024, &n);
            o->Depth = static_cast<unsigned>(n);
        } else if (flag("--seconds")) {
            // 0 is allowed here. The upper bound, 86400 * 7, is 604800 seconds.
            ok = ParseNumber(argv[i - 1], value, 0, 86400 * 7, &n);
            o->Seconds = static_cast<double>(n);
        } else if (flag("--op-timeout")) {
            ok = ParseNumber(argv[i - 1], value, 1, 86400, &n);
            o->OpTimeout = static_cast<double>(n);
        } else if (flag("--ops")) {
            // The lower bound is 1 because Ops == 0 in Options means no limit.
            ok = ParseNumber(argv[i - 1], value, 1, UINT64_MAX, &n);
            o->Ops = n;
        } else if (flag("--seed")) {
            ok = ParseNumber(argv[i - 1], value, 0, UINT64_MAX, &n);
            o->Seed = n;
            o->SeedGiven = true;
        } else if (flag("--span-mb")) {
            // 1u << 20 MB, that is 1048576 MB, is the largest span accepted.
            ok = ParseNumber(argv[i - 1], value, 1, 1u << 20, &n);
            o->SpanMb = n;
        } else if (flag("--max-kb")) {
            ok = ParseNumber(argv[i - 1], value, 1, 8192, &n);
            // Stored in bytes: --max-kb 128 gives 131072, the same as the default MaxBytes.
            o->MaxBytes = n * 1024;
        } else if (flag("--read-pct") || flag("--flush-pct") || flag("--fua-pct") || flag("--unaligned-pct") ||
                   flag("--zero-pct") || flag("--trim-pct")) {
            ok = ParseNumber(argv[i - 1], value, 0, 100, &n);
            // Chooses which percentage field receives n. The last fallback is --unaligned-pct, the
            // only one of the six names in the condition not tested before it.
            unsigned* target = flag("--read-pct")    ? &o->ReadPct
                               : flag("--flush-pct") ? &o->FlushPct
                               : flag("--fua-pct")   ? &o->FuaPct
                               : flag("--zero-pct")  ? &o->ZeroPct
                               : flag("--trim-pct")  ? &o->TrimPct
                                                     : &o->UnalignedPct;
            *target = static_cast<unsigned>(n);
        } else {
            // Reached only by a name listed in kValued that none of the branches above handles.
            std::fprintf(stderr, "zynnbdtorture: %s: unknown option (see --help)\n", arg.c_str());
            return kExitUsage;
        }
        if (!ok) {
            return kExitUsage;
        }
    }
    // Either check option selects the check, which needs both and forbids --uri. The load checks
    // below are skipped, so percentages or --journal given alongside go unvalidated.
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
    // --all-acked means something only to the check, so with a load it is a usage error rather
    // than being silently ignored.
    if (o->AllAcked) {
        std::fprintf(stderr, "zynnbdtorture: --all-acked belongs to the check (--check-journal)\n");
        return kExitUsage;
    }
    if (!o->Journal.empty() && (o->ZeroPct != 0 || o->TrimPct != 0)) {
        std::fprintf(stderr, "zynnbdtorture: --zero-pct and --trim-pct do not go with --journal, whose check knows writes only\n");
        return kExitUsage;
    }
    // The FLUSH, WRITE_ZEROES and TRIM shares are drawn from all requests, so together they may
    // not pass 100. For example, 2 + 50 + 49 = 101 is rejected.
    if (o->FlushPct + o->ZeroPct + o->TrimPct > 100) {
        std::fprintf(stderr, "zynnbdtorture: --flush-pct %u, --zero-pct %u and --trim-pct %u add up to more than 100\n",
                     o->FlushPct, o->ZeroPct, o->TrimPct);
        return kExitUsage;
    }
    return -1;
}

// Appends the file to *text, which is not cleared first, in 64 KiB reads until end of file. On
// failure *error holds "path: reason" and the descriptor is closed.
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
        // A read interrupted by a signal is retried instead of being reported as a failure.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        // Short reads are normal; only a zero return, end of file, ends the loop.
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

}  // namespace zyn::torture
