// Drives and volumes over the root's volume table.
#include "um/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "handles.h"
#include "zyn/registry.h"
#include "zyn/text.h"

namespace {

// Each single-letter subkey under this key describes one volume.
constexpr const char* kVolumesKey = "HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine\\Volumes";

// Directory is the Linux directory a drive letter maps to; FileSystem is only reported back by
// GetVolumeInformation.
struct Volume {
    std::string Directory;
    std::string FileSystem;
};

// The volume table by upper-case letter.
std::map<char, Volume> Volumes()
{
    // The table is read again from the registry on every call, so registry changes show up at
    // once. Subkeys whose names are not one letter, keys that cannot be read and volumes with an
    // empty Directory are all skipped. Because the map key is upper-cased, "d" and "D" subkeys
    // collide and the later one in enumeration order wins.
    std::map<char, Volume> volumes;
    zyn::RegistryStore store = zyn::RegistryStore::ForRoot();
    std::vector<std::string> letters;
    if (store.EnumSubkeys(kVolumesKey, &letters).ok()) {
        for (const std::string& letter : letters) {
            if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
                continue;
            }
            zyn::RegKey key;
            if (!store.ReadKey(std::string(kVolumesKey) + "\\" + letter, &key).ok()) {
                continue;
            }
            // FileSystem defaults to NTFS both when the value is absent and when it is not a
            // string.
            Volume volume{"", "NTFS"};
            if (const zyn::RegValue* directory = key.Find("Directory"); directory != nullptr) {
                volume.Directory = directory->AsString().value_or("");
            }
            if (const zyn::RegValue* fileSystem = key.Find("FileSystem"); fileSystem != nullptr) {
                volume.FileSystem = fileSystem->AsString().value_or("NTFS");
            }
            if (!volume.Directory.empty()) {
                volumes[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] = volume;
            }
        }
    }
    // The C: fallback applies only when no usable volume was found, not when the key merely lacks
    // a C entry.
    if (volumes.empty()) {
        volumes['C'] = Volume{"/", "NTFS"};
    }
    return volumes;
}

// Needs an "X:" prefix with an ASCII letter; the 0x7F test keeps wider UTF-16 units out of
// isalpha. For example u"d:\\x" gives 'D', and u"\\\\x" gives false.
bool DriveLetterOf(std::u16string_view name, char* letter)
{
    if (name.size() < 2 || name[1] != u':' || name[0] > 0x7F || !std::isalpha(static_cast<int>(name[0]))) {
        return false;
    }
    *letter = static_cast<char>(std::toupper(static_cast<int>(name[0])));
    return true;
}

// A null pointer becomes an empty string, which DriveLetterOf then rejects.
std::u16string View(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// Resolves "." and ".." in a backslash path that starts with "X:\".
std::u16string Normalize(std::u16string_view path)
{
    // The path must start with "X:\"; the first three characters are copied as they are. For
    // example "C:\a\.\b\..\c\" gives the parts [a, c] and then "C:\a\c\". A ".." at the root is
    // dropped, so "C:\..\x" becomes "C:\x".
    std::vector<std::u16string> parts;
    std::size_t start = 3;
    // The test uses <= so the segment after the last backslash is still examined; an empty
    // trailing segment is simply skipped.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        std::u16string part(path.substr(start, end - start));
        if (part == u"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::u16string result(path.substr(0, 3));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        result += parts[i];
        if (i + 1 < parts.size()) {
            result += u'\\';
        }
    }
    // The trailing backslash is kept only when a component remains, so "C:\a\..\" gives "C:\" and
    // not "C:\\".
    if (!path.empty() && path.back() == u'\\' && !parts.empty()) {
        result += u'\\';
    }
    return result;
}

template <class Char>
BOOL CopyOut(const std::string& text, Char* buffer, DWORD size)
{
    // A null buffer counts as success and nothing is written. Otherwise size counts characters
    // including the NUL, so "NTFS" needs 5.
    if (buffer == nullptr) {
        return TRUE;
    }
    std::basic_string<Char> converted;
    if constexpr (sizeof(Char) == 2) {
        converted = zyn::Utf8ToUtf16(text);
    } else {
        converted = text;
    }
    if (converted.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, converted.c_str(), (converted.size() + 1) * sizeof(Char));
    return TRUE;
}

// A name without a drive letter fails with ERROR_INVALID_NAME, while a letter missing from the
// table fails with ERROR_PATH_NOT_FOUND.
BOOL VolumeInformation(std::u16string_view root, std::string* fileSystem)
{
    char letter;
    if (!DriveLetterOf(root, &letter)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    auto volumes = Volumes();
    auto found = volumes.find(letter);
    if (found == volumes.end()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    *fileSystem = found->second.FileSystem;
    return TRUE;
}

}  // namespace

// With D: mapped to "/srv/", "D:\vm\a.img" gives rest "/vm/a.img"; the trailing slash of the
// directory is dropped, giving "/srv/vm/a.img". A name with no drive letter, or with a letter not
// in the table, is returned unchanged.
std::u16string DriveToLinuxPath(std::u16string_view name)
{
    char letter;
    if (!DriveLetterOf(name, &letter)) {
        return std::u16string(name);
    }
    auto volumes = Volumes();
    auto found = volumes.find(letter);
    if (found == volumes.end()) {
        return std::u16string(name);
    }
    std::u16string rest(name.substr(2));
    for (char16_t& c : rest) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    std::u16string directory = zyn::Utf8ToUtf16(found->second.Directory);
    if (!directory.empty() && directory.back() == u'/' && !rest.empty() && rest.front() == u'/') {
        directory.pop_back();
    }
    return directory + rest;
}

// Relative Linux paths yield an empty result. A volume matches when its directory is "/", equals
// the path, or is a prefix followed by '/', so "/srv" matches "/srv/x" but not "/srvx".
std::u16string LinuxToDrivePath(std::string_view path)
{
    if (path.empty() || path.front() != '/') {
        return {};
    }
    char bestLetter = 0;
    std::size_t bestLength = 0;
    for (const auto& [letter, volume] : Volumes()) {
        std::string directory = volume.Directory;
        // Trailing slashes are trimmed so that "/srv/" and "/srv" compare alike; a lone "/" is
        // kept.
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        bool matches = directory == "/" || path == directory ||
                       (path.rfind(directory, 0) == 0 && path.size() > directory.size() && path[directory.size()] == '/');
        // A root volume is stored with length 0, so any other matching volume replaces it. Among
        // equal non-root directories, the lowest letter wins.
        if (matches && (bestLetter == 0 || directory.size() > bestLength)) {
            bestLetter = letter;
            bestLength = directory == "/" ? 0 : directory.size();
        }
    }
    if (bestLetter == 0) {
        return {};
    }
    // With D: at "/srv", "/srv/vm/a.img" gives rest "/vm/a.img" and then "D:\vm\a.img". An exact
    // match gives an empty rest and "D:\". A root C: keeps the whole path, so "/x" becomes "C:\x".
    std::string rest(path.substr(bestLength));
    std::u16string result{static_cast<char16_t>(bestLetter), u':'};
    if (rest.empty() || rest.front() != '/') {
        result += u'\\';
    }
    std::u16string converted = zyn::Utf8ToUtf16(rest);
    for (char16_t& c : converted) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    return result + converted;
}

DWORD GetLogicalDrives()
{
    DWORD mask = 0;
    for (const auto& [letter, volume] : Volumes()) {
        // Letters from Volumes are upper case, so each one sets a bit from 0 to 25; C alone gives
        // 0x4.
        mask |= 1u << (letter - 'A');
    }
    return mask;
}

UINT GetDriveTypeW(LPCWSTR rootPathName)
{
    char letter;
    std::u16string root = View(rootPathName);
    if (!DriveLetterOf(root, &letter)) {
        return DRIVE_NO_ROOT_DIR;
    }
    auto volumes = Volumes();
    // Only the letter is checked; the rest of the path after "X:" is not looked at.
    return volumes.count(letter) != 0 ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize)
{
    std::string fileSystem;
    // The volume is looked up before anything is written. The volume name is always empty, so a
    // given volume-name buffer still needs room for the NUL. A buffer that is too small fails
    // after the earlier copies have already been made.
    if (!VolumeInformation(View(rootPathName), &fileSystem) || !CopyOut(std::string(), volumeNameBuffer, volumeNameSize) ||
        !CopyOut(fileSystem, fileSystemNameBuffer, fileSystemNameSize)) {
        return FALSE;
    }
    if (volumeSerialNumber != nullptr) {
        *volumeSerialNumber = 0;
    }
    if (maximumComponentLength != nullptr) {
        *maximumComponentLength = 255;
    }
    if (fileSystemFlags != nullptr) {
        *fileSystemFlags = 0;
    }
    return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize)
{
    std::string fileSystem;
    // The narrow root is taken as UTF-8 and converted, so both variants share VolumeInformation.
    std::u16string root = rootPathName == nullptr ? std::u16string() : zyn::Utf8ToUtf16(rootPathName);
    if (!VolumeInformation(root, &fileSystem) || !CopyOut(std::string(), volumeNameBuffer, volumeNameSize) ||
        !CopyOut(fileSystem, fileSystemNameBuffer, fileSystemNameSize)) {
        return FALSE;
    }
    if (volumeSerialNumber != nullptr) {
        *volumeSerialNumber = 0;
    }
    if (maximumComponentLength != nullptr) {
        *maximumComponentLength = 255;
    }
    if (fileSystemFlags != nullptr) {
        *fileSystemFlags = 0;
    }
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    std::u16string name = View(fileName);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Forward slashes are turned into backslashes first, so every later test sees only
    // backslashes.
    for (char16_t& c : name) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    char letter;
    std::u16string full;
    // A name like "C:\a" is already absolute, and "\\server\share" is left as it is. Any other
    // name is resolved against the current Linux directory, mapped back through the volume table.
    if (DriveLetterOf(name, &letter) && name.size() >= 3 && name[2] == u'\\') {
        full = name;
    } else if (name.rfind(u"\\\\", 0) == 0) {
        full = name;  // UNC names stay as they are
    } else {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            zynwin::SetLastErrorFromErrno(errno);
            return 0;
        }
        std::u16string base = LinuxToDrivePath(cwd);
        if (base.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        // A name starting with a backslash keeps only the drive of the current directory: with the
        // current directory at "D:\vm", "\a" becomes "D:\a".
        if (name.front() == u'\\') {
            full = base.substr(0, 2) + name;
        } else {
            // A relative name is appended to the current directory: "D:\vm" and "a.img" give
            // "D:\vm\a.img", and the root "D:\" adds no second backslash.
            full = base + (base.back() == u'\\' ? u"" : u"\\") + name;
        }
    }
    if (full.rfind(u"\\\\", 0) != 0) {
        full = Normalize(full);
    }
    // When the buffer is too small nothing is written and the needed size including the NUL is
    // returned. For example "C:\a" needs 5, while success returns 4.
    if (full.size() + 1 > bufferLength) {
        return static_cast<DWORD>(full.size() + 1);
    }
    std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(char16_t));
    if (filePart != nullptr) {
        // filePart points into the caller's buffer and is null when the path ends in a backslash.
        std::size_t slash = full.rfind(u'\\');
        *filePart = slash == std::u16string::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = zynwin::LinuxPath(fileName);
    struct stat info;
    // stat follows symbolic links, so a link reports the attributes of its target.
    if (stat(path.c_str(), &info) != 0) {
        zynwin::SetLastErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // The read-only flag is given only to non-directories that the process cannot write, and it
    // replaces FILE_ATTRIBUTE_NORMAL rather than adding to it.
    if (access(path.c_str(), W_OK) != 0 && !S_ISDIR(info.st_mode)) {
        attributes |= FILE_ATTRIBUTE_READONLY;
        attributes &= ~FILE_ATTRIBUTE_NORMAL;
    }
    return attributes;
}
