// Where the live dataset's samples come from.
//
// iStatsSource reads the driver's records (the client library's statistics and parameters
// calls: open the driver, read into the buffer, close). iStatsClock gives the tick count and
// the date and time text of a sample; tests give both to make samples deterministic.
#pragma once

#include <cstdint>
#include <string>

#include "control/zyncontrol.h"

class iStatsSource {
public:
    virtual ~iStatsSource() = default;
    // Fills *record with the driver's statistics; false when the driver cannot be reached.
    // Called on the sampling thread, possibly while ReadParameters runs on another.
    virtual bool ReadStatistics(StatisticsRecord* record) = 0;
    // Fills *record with the driver's parameters; false when the driver cannot be reached.
    virtual bool ReadParameters(ParametersRecord* record) = 0;
};

class iStatsClock {
public:
    virtual ~iStatsClock() = default;
    // Returns the 32-bit millisecond tick count, which wraps after about 49.7 days.
    virtual std::uint32_t TickCountMs() = 0;
    // Returns the local date and time text of now, date and time joined by a blank.
    virtual std::string DateTimeText() = 0;
};

// The machine's clock: milliseconds of the monotonic clock, and the local date and time in the
// short formats of the system's default language (which follows LANG): Japanese
// "2026/12/05 15:04:05", every other language "12/5/2026 3:04:05 PM".
class tSystemClock final : public iStatsClock {
public:
    std::uint32_t TickCountMs() override;
    std::string DateTimeText() override;
};

// Returns the date and time text of a local time in the short formats of the English (japanese
// false) or Japanese system language.
std::string FormatSampleTime(int year, int month, int day, int hour, int minute, int second,
                             bool japanese);
// Returns whether the system's default language is Japanese (LANG begins with "ja").
bool SystemLanguageIsJapanese();
