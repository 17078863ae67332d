// What the monitor's windows ask of the machine besides the statistics sources and the stored
// settings: the log schedule as the scheduling window edits it and the logging service's
// control, the opened-files text, the folder probe and drive path mapping.
#pragma once

#include <cstdint>
#include <string>

#include "gui/monitorlogic.h"
#include "model/csvlog.h"

// The logging service and the control that makes it reread its schedule.
inline constexpr char kStatsServiceName[] = "KzStatsService";
inline constexpr std::uint32_t kScheduleControl = 142;

// The logging service's schedule.
struct tScheduleSettings {
    std::uint32_t intervalMs = 15000;  // "ServiceInterval"
    std::uint32_t unit = 1;            // "ServiceIntervalUIUnits": 1 s, 2 min, 3 h, 4 days
    tLocalTime start;                  // "ScheduledStartTime"
    tLocalTime end;                    // "ScheduledEndTime"
    std::string directory;             // "ServiceLoggingDirectory"
};
// Returns the local time now.
tLocalTime LocalNow();
// Reads the schedule: defaults (start now, end a minute before now, folder AppHome + "Data\ZynStats"
// or "c:\") for what is missing.
tScheduleSettings LoadSchedule(const tLocalTime& now);
// Writes the five schedule values (creating the key), then sends the logging service its control.
// Failures are silent.
void ApplySchedule(const tScheduleSettings& schedule);

// Returns the Opened Files window's text: the header and the driver's list, or the no-driver text.
std::string OpenedFilesText();

// Answers the folder checks from the file system (drive paths through the volume table).
class tMachineFolderProbe final : public iFolderProbe {
public:
    unsigned DriveType(const std::string& root) override;
    int Kind(const std::string& path) override;
    bool Create(const std::string& path) override;
};

// Returns the local path of a drive path or Linux path.
std::string MachinePath(const std::string& path);

// UTF-8 and UTF-16 conversions of the Win32 layer's texts.
std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);
