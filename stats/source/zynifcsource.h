// The live dataset's sources on this machine: the driver through the client library, the
// machine's settings store for the parameters list, and drive paths of the settings turned
// into paths of this machine.
#pragma once

#include <cstdint>
#include <string>

#include "model/csvlog.h"
#include "model/parameterslist.h"
#include "model/statssource.h"

// Reads the driver's records through ZynIfc: each read opens the driver, reads the record into
// a zeroed buffer and closes the driver again, so a driver that starts or stops between samples
// is picked up. Safe to call from several threads.
class tZynIfcSource final : public iStatsSource {
public:
    bool ReadStatistics(StatisticsRecord* record) override;
    bool ReadParameters(ParametersRecord* record) override;
};

// What the parameters list reads besides the driver: 32-bit values of the machine's registry
// (HKEY_LOCAL_MACHINE of the root). Product files carry no version resources on this platform,
// so every version text is empty.
class tMachineParameterEnvironment final : public iParameterEnvironment {
public:
    std::uint32_t RegistryDword(const std::string& key, const std::string& value) override;
    void FileVersion(const std::string& file, std::string* version, std::string* comments) override;
};

// Returns a path mapper that turns drive paths ("c:\ZynStatsLog_000000.csv") into paths of
// this machine through the root's volume table; other paths are kept as they are.
tPathMapper MakeDrivePathMapper();
