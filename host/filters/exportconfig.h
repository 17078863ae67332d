// Where the exports of the disk filter come from: the host's command line (NAME=PATH) and the
// filter's own registry key.
//
// Registry layout: HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\ZynDf\Exports holds one
// subkey per export, named as the export; its REG_SZ value "Path" is the absolute path of the
// backing file or block device. A subkey without a usable Path is an error, not skipped.
#pragma once

#include <string>
#include <vector>

namespace zyn::filters {

// One export as configured: its name for clients and its backing file or block device.
struct ExportEntry {
    std::string Name;
    std::string Path;
};

// The registry key of the exports, below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kExportsKey[] = u"SYSTEM\\CurrentControlSet\\Services\\ZynDf\\Exports";

// Splits NAME=PATH; false unless both are present and PATH is absolute.
bool ParseExportArgument(const std::string& text, ExportEntry* entry);
// Appends the exports of the registry key to *exports (none when the key is missing); answers
// the text of the first error, empty on success.
std::string ReadExportsFromRegistry(std::vector<ExportEntry>* exports);
// Writes an export into the registry key (for tools and tests); error text or "".
std::string WriteExportToRegistry(const ExportEntry& entry);

}  // namespace zyn::filters
