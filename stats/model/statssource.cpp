// The machine's clock for samples.
#include "model/statssource.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "model/numberformat.h"

// Casts the steady clock's milliseconds since its unspecified epoch to 32 bits, so the value wraps
// modulo 2^32 and only differences between two readings carry meaning.
std::uint32_t tSystemClock::TickCountMs()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<std::uint32_t>(ms);
}

std::string tSystemClock::DateTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two adjustments before formatting.
    return FormatSampleTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec, SystemLanguageIsJapanese());
}

bool SystemLanguageIsJapanese()
{
    const char* lang = std::getenv("LANG");
    // Only the first two characters are compared, so any LANG starting with ja matches; an unset
    // LANG counts as not Japanese.
    return lang != nullptr && std::strncmp(lang, "ja", 2) == 0;
}

std::string FormatSampleTime(int year, int month, int day, int hour, int minute, int second,
                             bool japanese)
{
    if (japanese) {
        return StringPrintf("%d/%02d/%02d %d:%02d:%02d", year, month, day, hour, minute, second);
    }
    // Hours 0 and 12 both show as 12: hour 0 gives 12 AM, hour 15 gives 3 PM.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    return StringPrintf("%d/%d/%d %d:%02d:%02d %s", month, day, year, hour12, minute, second,
                        hour < 12 ? "AM" : "PM");
}
