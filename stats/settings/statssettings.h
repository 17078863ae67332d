// The monitor's settings in the machine's registry (HKEY_LOCAL_MACHINE of the root), under
// "SOFTWARE\Vantrel Software\ZYN\ZynStats".
//
// StatsConfig: "x", "y", "cx", "cy", "enablePerfmon", "historyLength", "interval", "format",
// "digits", "col0".."col5" as REG_DWORD; "filename" and "counters" (each path followed by ";")
// as REG_SZ. The graph limits are not stored.
//
// The log schedule of the logging service: "ServiceInterval" and "ServiceIntervalUIUnits"
// (REG_DWORD), "ScheduledStartTime" and "ScheduledEndTime" (REG_BINARY, 16 bytes: a local
// time as eight 16-bit words: year, month, day of week, day, hour, minute, second,
// milliseconds) and "ServiceLoggingDirectory" (REG_SZ).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "model/statsconfig.h"

// The settings key under HKEY_LOCAL_MACHINE.
inline constexpr char kStatsSettingsKey[] = "SOFTWARE\\Vantrel Software\\ZYN\\ZynStats";
// The product key under HKEY_LOCAL_MACHINE (its "AppHome" value is the install folder).
inline constexpr char kProductKey[] = "SOFTWARE\\Vantrel Software\\ZYN";

// Value names of StatsConfig.
inline constexpr char kValueX[] = "x";
inline constexpr char kValueY[] = "y";
inline constexpr char kValueCx[] = "cx";
inline constexpr char kValueCy[] = "cy";
inline constexpr char kValueEnablePerfmon[] = "enablePerfmon";
inline constexpr char kValueHistoryLength[] = "historyLength";
inline constexpr char kValueInterval[] = "interval";
inline constexpr char kValueFormat[] = "format";
inline constexpr char kValueDigits[] = "digits";
inline constexpr char kValueFilename[] = "filename";
inline constexpr char kValueColumnFormat[] = "col%d";
inline constexpr char kValueCounters[] = "counters";

// Value names of the log schedule.
inline constexpr char kValueServiceInterval[] = "ServiceInterval";
inline constexpr char kValueServiceIntervalUnits[] = "ServiceIntervalUIUnits";
inline constexpr char kValueScheduledStart[] = "ScheduledStartTime";
inline constexpr char kValueScheduledEnd[] = "ScheduledEndTime";
inline constexpr char kValueLoggingDirectory[] = "ServiceLoggingDirectory";

// Reads the settings: *config keeps its values for every value the registry does not hold.
// Answers whether the settings key could be opened.
bool LoadStatsConfig(StatsConfig* config);
// Writes every stored setting, creating the key when it is missing; false when the key cannot
// be created or a value cannot be written.
bool SaveStatsConfig(const StatsConfig& config);

// A local time as the schedule stores it (16 bytes).
struct tScheduleTime {
    std::uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0;
    std::uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};
static_assert(sizeof(tScheduleTime) == 16);

// Returns the local time of a time_t as the schedule stores it.
tScheduleTime ScheduleTimeFromLocal(std::time_t when);
// Returns the time_t of a stored local time (-1 when it is not a valid time).
std::time_t LocalFromScheduleTime(const tScheduleTime& time);

// The logging service's schedule.
struct tLogSchedule {
    std::uint32_t intervalMs = 15000;  // "ServiceInterval": sampling interval, milliseconds
    std::uint32_t intervalUnits = 1;   // "ServiceIntervalUIUnits": 1 s, 2 min, 3 h, 4 days
    tScheduleTime start;               // "ScheduledStartTime": when logging starts
    tScheduleTime end;                 // "ScheduledEndTime": when logging stops
    std::string directory;             // "ServiceLoggingDirectory": folder of the logs
};

// Reads the schedule; a missing value takes its default: interval 15000 ms in seconds, start
// now, end one minute before now, and the directory "AppHome" of the product key followed by
// "Data\ZynStats" (without "AppHome", "c:\"). now is the current time.
tLogSchedule LoadLogSchedule(std::time_t now);
// Writes the five schedule values, creating the key when it is missing.
bool SaveLogSchedule(const tLogSchedule& schedule);
