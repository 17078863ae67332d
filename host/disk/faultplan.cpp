// The text form of a fault plan.
#include "disk/faultplan.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zyn::disk {

namespace {

// A byte count: decimal or 0x hexadecimal with an optional k, m or g suffix; false when the
// text is not one or it overflows.
bool ParseBytes(const std::string& text, std::uint64_t* value)
{
    // An empty string is refused here, before back() is called on it below.
    if (text.empty()) {
        return false;
    }
    std::string digits = text;
    // shift is the power of two of the suffix: "4k" leaves digits "4" and shift 10, giving 4 << 10
    // = 4096.
    unsigned shift = 0;
    switch (digits.back()) {  // none of these is a hexadecimal digit
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        break;
    }
    if (shift != 0) {
        digits.pop_back();
    }
    // A bare suffix such as "k" leaves nothing to parse.
    if (digits.empty()) {
        return false;
    }
    // A lone "0x" needs more than two characters to count as hex, so it takes the decimal path,
    // where strtoull stops at the 'x' and the end check below refuses it.
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char* first = digits.c_str() + (hex ? 2 : 0);
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(*first)) : std::isdigit(static_cast<unsigned char>(*first)))) {
        return false;  // strtoull would take a sign or spaces
    }
    char* end = nullptr;
    // errno is cleared first so that an ERANGE left by an earlier call is not read as this call's
    // overflow.
    errno = 0;
    const unsigned long long parsed = std::strtoull(first, &end, hex ? 16 : 10);
    // All of digits must be used up: "12z" stops at 'z' and fails, and a value past 64 bits fails
    // through ERANGE.
    if (errno != 0 || end != digits.c_str() + digits.size()) {
        return false;
    }
    // The shift must lose no bits: with g, ~0ull >> 30 is 2^34 - 1, so "16g" passes but
    // "17179869184g" (2^34) fails instead of wrapping.
    if (shift != 0 && parsed > (~0ull >> shift)) {
        return false;
    }
    *value = parsed << shift;
    return true;
}

// OFFSET+LENGTH as bytes [Begin, End).
bool ParseRange(const std::string& text, ByteRange* range)
{
    // The text splits at the first '+', so a second '+' ends up in the length and fails its end
    // check. "4095+2" gives [4095, 4097); a zero length, or an offset plus length past 2^64 - 1,
    // is refused.
    const size_t plus = text.find('+');
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (plus == std::string::npos || !ParseBytes(text.substr(0, plus), &offset) ||
        !ParseBytes(text.substr(plus + 1), &length) || length == 0 || offset + length < offset) {
        return false;
    }
    range->Begin = offset;
    range->End = offset + length;
    return true;
}

// A probability from 0 to 1.
bool ParseRate(const std::string& text, double* rate)
{
    // Signs and a leading space are refused up front because strtod would take them; "-0" would
    // otherwise pass the range check as -0.0.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // The negated form also refuses NaN, for which both comparisons are false; "1.5" and "inf"
    // fail as out of range.
    if (errno != 0 || end != text.c_str() + text.size() || !(parsed >= 0 && parsed <= 1)) {
        return false;
    }
    *rate = parsed;
    return true;
}

// A whole number from 0 to limit, decimal.
bool ParseCount(const std::string& text, std::uint64_t limit, std::uint64_t* value)
{
    // A leading digit is required so strtoull cannot take a sign: "-1" would otherwise wrap to a
    // huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // With limit ~0ull only ERANGE catches overflow; for delay-ms and reorder the limit also keeps
    // the later casts to 32 bits lossless.
    if (errno != 0 || end != text.c_str() + text.size() || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

std::string ParseFaultPlan(const std::string& text, FaultPlan* plan)
{
    // An empty text is an error, not an empty plan. Each item is written into *plan as soon as it
    // is read, so items before a bad one stay applied.
    if (text.empty()) {
        return "an empty fault list";
    }
    size_t start = 0;
    for (;;) {
        // Each pass takes the text up to the next comma: for "seed=2,flush-fail" the first item is
        // "seed=2", and start then moves past the comma.
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = item.find('=');
        // Without '=', the whole item becomes the key and value stays empty, which the range, rate
        // and count parsers all refuse.
        const std::string key = item.substr(0, equals);
        const bool hasValue = equals != std::string::npos;
        const std::string value = hasValue ? item.substr(equals + 1) : std::string();
        const std::string quoted = "'" + item + "'";
        std::uint64_t number = 0;
        ByteRange range;

        // An empty item comes from a leading, doubled or trailing comma, as in "seed=1,".
        if (item.empty()) {
            return "an empty item in the fault list '" + text + "'";
        } else if (key == "read-fail" || key == "write-fail" || key == "fail") {
            if (!ParseRange(value, &range)) {
                return quoted + ": not OFFSET+LENGTH (bytes, with an optional k, m or g; LENGTH not 0)";
            }
            // fail adds the same range to both lists, and read-fail and write-fail each skip the
            // other list. Ranges pile up when an item repeats, while the scalar keys below keep
            // their last value.
            if (key != "write-fail") {
                plan->ReadFail.push_back(range);
            }
            if (key != "read-fail") {
                plan->WriteFail.push_back(range);
            }
        } else if (key == "flush-fail") {
            if (hasValue) {
                return quoted + ": flush-fail takes no value";
            }
            plan->FlushFail = true;
        } else if (key == "read-fail-rate" || key == "write-fail-rate" || key == "flush-fail-rate") {
            double rate = 0;
            if (!ParseRate(value, &rate)) {
                return quoted + ": not a probability from 0 to 1";
            }
            (key == "read-fail-rate" ? plan->ReadFailRate : key == "write-fail-rate" ? plan->WriteFailRate
                                                                                      : plan->FlushFailRate) = rate;
        } else if (key == "seed") {
            if (!ParseCount(value, ~0ull, &number)) {
                return quoted + ": not a whole number";
            }
            plan->Seed = number;
        } else if (key == "delay-ms") {
            if (!ParseCount(value, kMaxFaultDelayMs, &number)) {
                return quoted + ": not a number of milliseconds from 0 to " + std::to_string(kMaxFaultDelayMs);
            }
            plan->DelayMs = static_cast<std::uint32_t>(number);
        } else if (key == "reorder") {
            if (!ParseCount(value, kMaxReorderWindow, &number)) {
                return quoted + ": not a group size from 0 to " + std::to_string(kMaxReorderWindow);
            }
            plan->Reorder = static_cast<std::uint32_t>(number);
        } else if (key == "while-file") {
            // Only the leading '/' is checked here; the path is not looked up.
            if (value.empty() || value[0] != '/') {
                return quoted + ": not an absolute path";
            }
            plan->WhileFile = value;
        } else {
            return quoted + ": unknown item (read-fail, write-fail, fail, flush-fail, read-fail-rate, "
                            "write-fail-rate, flush-fail-rate, seed, delay-ms, reorder, while-file)";
        }
        // The last item has no comma after it, so reaching here means every item parsed and the
        // empty string reports success.
        if (comma == std::string::npos) {
            return std::string();
        }
        start = comma + 1;
    }
}

}  // namespace zyn::disk
