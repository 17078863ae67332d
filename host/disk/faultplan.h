// What a fault disk does to the requests it passes down, and its text form, for tests of the
// layers above a disk that fails, stalls and reorders.
//
// The text is a comma-separated list of items (no spaces):
//
//   read-fail=OFFSET+LENGTH    reads touching any of these bytes fail (repeatable)
//   write-fail=OFFSET+LENGTH   writes touching any of these bytes fail (repeatable)
//   fail=OFFSET+LENGTH         both (repeatable)
//   flush-fail                 every flush fails
//   read-fail-rate=P           each read fails with probability P (0 to 1, e.g. 0.01)
//   write-fail-rate=P          each write fails with probability P
//   flush-fail-rate=P          each flush fails with probability P
//   seed=N                     seed of the random failures (default 1)
//   delay-ms=N                 every request waits N ms (at most 10000) before it goes down
//   reorder=N                  requests go down in groups of N, newest first (at most 1024)
//   while-file=PATH            all of the above only while the absolute PATH exists; otherwise
//                              requests go straight down
//
// OFFSET and LENGTH are bytes, decimal or 0x hexadecimal, with an optional k, m or g suffix
// (binary multiples); LENGTH is not 0. A failed request moves no data. (Plain integer types
// here: the plan is read by user-mode code too.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyn::disk {

// Bytes [Begin, End).
struct ByteRange {
    std::uint64_t Begin = 0;
    std::uint64_t End = 0;
};

struct FaultPlan {
    std::vector<ByteRange> ReadFail;
    std::vector<ByteRange> WriteFail;
    bool FlushFail = false;
    double ReadFailRate = 0;
    double WriteFailRate = 0;
    double FlushFailRate = 0;
    std::uint64_t Seed = 1;
    std::uint32_t DelayMs = 0;
    std::uint32_t Reorder = 0;       // 0 or 1: in order of arrival
    std::string WhileFile;   // empty: always
};

inline constexpr std::uint32_t kMaxFaultDelayMs = 10000;
inline constexpr std::uint32_t kMaxReorderWindow = 1024;

// Parses the text form into *plan (which starts from the defaults). Answers "" on success, else
// what is wrong, naming the item at fault.
std::string ParseFaultPlan(const std::string& text, FaultPlan* plan);

}  // namespace zyn::disk
