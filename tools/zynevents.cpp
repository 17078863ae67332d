// zynevents: prints the machine root's event log, one block per entry, rendered through the
// message tables of the system's event sources.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "eventtext.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"

namespace {

// Writes the help text to the stream it is given: stdout for --help, stderr after a bad option or
// a stray argument.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: zynevents [--root DIR] [--since TIME] [--clear] [--help]\n"
                 "Prints the event log of a ZYN machine root: time (UTC), source, code, severity and\n"
                 "the message text of each entry.\n"
                 "  --root DIR    the machine root (default: $ZYN_ROOT, else the standard root)\n"
                 "  --since TIME  only entries at or after TIME, \"YYYY-MM-DD HH:MM:SS\" or\n"
                 "                \"YYYY-MM-DDTHH:MM:SS\" in UTC\n"
                 "  --clear       empty the event log after printing it\n"
                 "  --help        this text\n");
}

// Parses a UTC time; false when the text is not one.
bool ParseTime(const char* text, std::chrono::system_clock::time_point* time)
{
    // Zeroed first so that the fields strptime leaves alone are zero, including tm_isdst, which
    // timegm ignores anyway.
    std::tm utc = {};
    std::string copy = text;
    // Turns "YYYY-MM-DDTHH:MM:SS" into "YYYY-MM-DD HH:MM:SS", so one format covers both spellings
    // given in the usage text.
    for (char& c : copy) {
        if (c == 'T') {
            c = ' ';
        }
    }
    const char* end = strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &utc);
    if (end == nullptr) {
        // Reset because a failed strptime may already have filled some fields of utc.
        std::memset(&utc, 0, sizeof(utc));
        // Fallback to a bare date, which gives midnight UTC of that day; the usage text does not
        // list this form.
        end = strptime(copy.c_str(), "%Y-%m-%d", &utc);
    }
    // Text after the matched part, such as "10:00:00x", is rejected rather than ignored.
    if (end == nullptr || *end != '\0') {
        return false;
    }
    *time = std::chrono::system_clock::from_time_t(timegm(&utc));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"since", required_argument, nullptr, 's'},
        {"clear", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool clear = false;
    bool haveSince = false;
    std::chrono::system_clock::time_point since;
    int option;
    // The empty short-option string means only the long options in the table are recognised.
    while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option) {
        case 'r':
            zyn::SetRootPath(optarg);
            break;
        case 's':
            if (!ParseTime(optarg, &since)) {
                std::fprintf(stderr, "zynevents: not a time: %s\n", optarg);
                // Exit code 2 means a bad command line, as with the usage and stray-argument
                // errors.
                return 2;
            }
            haveSince = true;
            break;
        case 'c':
            clear = true;
            break;
        case 'h':
            Usage(stdout);
            return 0;
        default:
            Usage(stderr);
            return 2;
        }
    }
    // Positional arguments are not accepted; getopt_long leaves optind at the first one.
    if (optind < argc) {
        std::fprintf(stderr, "zynevents: unexpected argument: %s\n", argv[optind]);
        Usage(stderr);
        return 2;
    }

    zyn::EventLog log = zyn::EventLog::ForRoot();
    std::vector<zyn::EventRecord> records;
    std::size_t damaged = 0;
    // ReadAll answers an error text, which is empty on success, and counts the entries it had to
    // skip in damaged.
    std::string error = log.ReadAll(&records, &damaged);
    if (!error.empty()) {
        std::fprintf(stderr, "zynevents: %s\n", error.c_str());
        return 1;
    }
    bool first = true;
    for (const zyn::EventRecord& record : records) {
        // The filter is applied only while printing, so --since does not limit what --clear
        // removes.
        if (haveSince && record.time < since) {
            continue;
        }
        // Blocks are separated by one blank line, with none before the first or after the last.
        if (!first) {
            std::fputs("\n", stdout);
        }
        first = false;
        std::fputs(zyn::tools::FormatEventBlock(record).c_str(), stdout);
    }
    // Damaged entries are reported on stderr but do not change the exit code.
    if (damaged != 0) {
        std::fprintf(stderr, "zynevents: %zu damaged entries skipped in %s\n", damaged, log.FilePath().c_str());
    }
    // Clearing happens only after a successful read and after printing, so an unreadable log is
    // never emptied.
    if (clear) {
        error = log.Clear();
        if (!error.empty()) {
            std::fprintf(stderr, "zynevents: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
