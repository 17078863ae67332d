// The parameters list: the driver's settings, the operating system's tuning values and the
// versions of the product's files, as the parameters window shows them and as the parameters
// file beside a log records them.
//
// Each entry is a name and a statistic item over a value the list holds; headings ("-- Hash
// Settings --") carry an empty text. Numbers are 32-bit unsigned unless noted.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "model/csvlog.h"
#include "model/statitem.h"

// What the list reads besides the parameters record.
class iParameterEnvironment {
public:
    virtual ~iParameterEnvironment() = default;
    // Returns a 32-bit value of the machine's settings store under HKEY_LOCAL_MACHINE, or 0
    // when it cannot be read.
    virtual std::uint32_t RegistryDword(const std::string& key, const std::string& value) = 0;
    // Gives the "FileVersion" and "Comments" strings of a product file, each empty when the
    // file or its version data is missing. file is one of "zyncache.sys", "zynfsf.sys",
    // "zyndf.sys" (under the system folder's "drivers"), "ZynIfc.dll" (under the install
    // folder, the value "AppHome" of "SOFTWARE\Vantrel Software\ZYN") and "ZynStats.exe"
    // (the current folder).
    virtual void FileVersion(const std::string& file, std::string* version, std::string* comments) = 0;
};

// Returns the "File & Print Settings..." text of LargeSystemCache and the LanmanServer size.
std::string FilePrintSettingsText(std::uint32_t largeSystemCache, std::uint32_t lanmanSize);
// Returns the "Optimize for..." text of Win32PrioritySeparation.
std::string OptimizeForText(std::uint32_t prioritySeparation);
// Returns the "OS Version" text of a parameters record ("5.2 build 3790 Server Free").
std::string OsVersionText(const ParametersRecord& record);

class tParametersList {
public:
    // Builds the entries from a parameters record and an environment (null: every setting 0,
    // every version part empty).
    void Build(const ParametersRecord& record, iParameterEnvironment* environment);
    // Returns the entries in display order.
    const std::vector<tParameterEntry>& Entries() const { return m_entries; }

private:
    void AddHeading(const char* name);
    void AddNumber(const char* name, std::uint64_t value);
    void AddText(const char* name, std::string text);

    std::deque<std::uint64_t> m_numbers;               // values of number entries
    std::deque<std::string> m_texts;                   // values of text entries
    std::vector<std::unique_ptr<iStatItem>> m_items;   // one per entry
    std::vector<tParameterEntry> m_entries;            // display order
};
