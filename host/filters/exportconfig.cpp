// The exports' configuration: command-line arguments and the disk filter's registry key.
#include "filters/exportconfig.h"

#include <vector>

#include "um/winreg.h"
#include "zyn/text.h"

namespace zyn::filters {

bool ParseExportArgument(const std::string& text, ExportEntry* entry)
{
    const std::size_t equals = text.find('=');
    // Only the first '=' splits, so a path may contain '=' but a name may not. Rejected: no '=',
    // "=/x" (empty name), "d=" (empty path), "d=rel" (relative path). "vm1=/srv/vm1.img" gives
    // Name "vm1" and Path "/srv/vm1.img".
    if (equals == std::string::npos || equals == 0 || equals + 1 >= text.size() || text[equals + 1] != '/') {
        return false;
    }
    entry->Name = text.substr(0, equals);
    entry->Path = text.substr(equals + 1);
    return true;
}

std::string ReadExportsFromRegistry(std::vector<ExportEntry>* exports)
{
    HKEY key = nullptr;
    LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kExportsKey, 0, KEY_READ, &key);
    // A missing key means no exports: the answer is empty and *exports is left as it was.
    if (result == ERROR_FILE_NOT_FOUND) {
        return std::string();
    }
    if (result != ERROR_SUCCESS) {
        return "cannot open the registry key of the exports: error " + std::to_string(result);
    }
    std::string error;
    // Enumeration goes on until it runs out of subkeys or the first error is recorded.
    for (DWORD index = 0; error.empty(); index++) {
        WCHAR name[256];
        DWORD nameSize = 256;
        result = RegEnumKeyExW(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS) {
            error = "cannot list the exports in the registry: error " + std::to_string(result);
            break;
        }
        HKEY exportKey = nullptr;
        result = RegOpenKeyExW(key, name, 0, KEY_READ, &exportKey);
        std::vector<WCHAR> path(4096, 0);
        DWORD type = 0;
        // One WCHAR is left outside size, so the zero-filled vector stays terminated even when the
        // stored value has no terminator.
        DWORD size = static_cast<DWORD>((path.size() - 1) * sizeof(WCHAR));
        if (result == ERROR_SUCCESS) {
            result = RegQueryValueExW(exportKey, u"Path", nullptr, &type, reinterpret_cast<BYTE*>(path.data()), &size);
            RegCloseKey(exportKey);
        }
        const std::string exportName = Utf16ToUtf8(std::u16string_view(name, nameSize));
        // A subkey that fails to open keeps that failure in result and is reported the same way.
        // Exports appended before the error stay in *exports.
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            error = "export " + exportName + " in the registry has no Path text";
            break;
        }
        ExportEntry entry;
        entry.Name = exportName;
        entry.Path = Utf16ToUtf8(std::u16string(path.data()));
        if (entry.Path.empty() || entry.Path[0] != '/') {
            error = "export " + exportName + " in the registry has no absolute Path: " + entry.Path;
            break;
        }
        exports->push_back(entry);
    }
    // The key is closed on every path once it has been opened.
    RegCloseKey(key);
    return error;
}

std::string WriteExportToRegistry(const ExportEntry& entry)
{
    std::u16string subKey = std::u16string(kExportsKey) + u"\\" + Utf8ToUtf16(entry.Name);
    HKEY key = nullptr;
    LSTATUS result =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return "cannot create the registry key of export " + entry.Name;
    }
    std::u16string path = Utf8ToUtf16(entry.Path);
    result = RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::string() : "cannot write the Path of export " + entry.Name;
}

}  // namespace zyn::filters
