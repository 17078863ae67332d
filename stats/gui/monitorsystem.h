// What the monitor asks of the machine: the driver through the client library, the settings
// and the log schedule in the root's registry, the logging service's control, the parameters
// environment, the opened-files text, the folder probe and drive path mapping.
#pragma once

#include <cstdint>
#include <string>

#include "gui/monitorlogic.h"
#include "model/csvlog.h"
#include "model/parameterslist.h"
#include "model/statsconfig.h"
#include "model/statssource.h"

// The settings key under HKEY_LOCAL_MACHINE.
inline constexpr char kStatsSettingsKey[] = "SOFTWARE\\Vantrel Software\\ZYN\\ZynStats";
// The logging service and the control that makes it reread its schedule.
inline constexpr char kStatsServiceName[] = "KzStatsService";
inline constexpr std::uint32_t kScheduleControl = 142;

// Reads the driver's records through the client library (open, read, close each time).
class tDriverSource final : public iStatsSource {
public:
    bool ReadStatistics(StatisticsRecord* record) override;
    bool ReadParameters(ParametersRecord* record) override;
};

// Reads every stored setting over the values config already holds (its defaults).
void LoadStatsConfig(StatsConfig* config);
// Stores every setting; the key is created when missing. False when it cannot be written.
bool SaveStatsConfig(const StatsConfig& config);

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

// Reads the operating system's tuning values from the registry; product files have no version data.
class tRegistryEnvironment final : public iParameterEnvironment {
public:
    std::uint32_t RegistryDword(const std::string& key, const std::string& value) override;
    void FileVersion(const std::string& file, std::string* version, std::string* comments) override;
};

// Returns the Opened Files window's text: the header and the driver's list, or the no-driver text.
std::string OpenedFilesText();

// Answers the folder checks from the file system (drive paths through the volume table).
class tMachineFolderProbe final : public iFolderProbe {
public:
    unsigned DriveType(const std::string& root) override;
    int Kind(const std::string& path) override;
    bool Create(const std::string& path) override;
};

// Maps drive paths ("c:\ZynStatsLog") to paths of this machine.
tPathMapper MachinePathMapper();
// Returns the local path of a drive path or Linux path.
std::string MachinePath(const std::string& path);

// UTF-8 and UTF-16 conversions of the Win32 layer's texts.
std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);
