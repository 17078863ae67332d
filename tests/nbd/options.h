// zynnbdtorture's command line: its options, exit statuses and the parser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zyn::torture {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;
constexpr int kExitErrors = 3;  // requests failed without --allow-errors, or no connection
constexpr int kExitGone = 4;    // the server went away during the run
constexpr int kExitHang = 5;    // a request stayed unanswered past --op-timeout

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

// Prints the usage text to to.
void Usage(FILE* to);
// Parses the command line; returns -1 to go on, else an exit status.
int ParseOptions(int argc, char** argv, Options* o);
// Reads a whole file into *text; false with *error naming the file and the cause.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);

}  // namespace zyn::torture
