// Registry functions over the machine root's registry store.
#include <cstring>
#include <new>
#include <string>

#include "um/winreg.h"
#include "zyn/eventlog.h"
#include "zyn/registry.h"
#include "zyn/text.h"

// A heap key handle from NewKey. Magic stays kKeyMagic while the handle is open, and RegCloseKey
// zeroes it before delete. Path holds the full path with its root name, such as
// "HKEY_LOCAL_MACHINE\SYSTEM".
struct HKEY__ {
    std::uint32_t Magic;
    std::string Path;  // canonical key path
};

namespace {

// The two values differ, so a key handle passed to an event-source function, or the reverse, fails
// the Magic check.
constexpr std::uint32_t kKeyMagic = 0x4B455921;  // "KEY!"
constexpr std::uint32_t kSourceMagic = 0x45565352;  // "EVSR"

// Handle from RegisterEventSourceW. Name is copied into each record that ReportEventW appends.
struct EventSource {
    std::uint32_t Magic;
    std::string Name;
};

// A null pointer becomes an empty string, so a null value name reaches the store as "".
std::string Text(LPCWSTR text) { return text == nullptr ? std::string() : zyn::Utf16ToUtf8(text); }

// The path of a key handle or predefined key; false for an invalid handle.
bool PathOf(HKEY key, std::string* path)
{
    // Predefined keys are matched by their numeric value before any dereference, because these
    // pointers do not address an HKEY__.
    switch (reinterpret_cast<std::uintptr_t>(key)) {
    case 0x80000000: *path = "HKEY_CLASSES_ROOT"; return true;
    case 0x80000001: *path = "HKEY_CURRENT_USER"; return true;
    case 0x80000002: *path = "HKEY_LOCAL_MACHINE"; return true;
    case 0x80000003: *path = "HKEY_USERS"; return true;
    default: break;
    }
    // Other handles must carry kKeyMagic; this rejects null and any object whose Magic was zeroed
    // or never set.
    if (key == nullptr || key->Magic != kKeyMagic) {
        return false;
    }
    *path = key->Path;
    return true;
}

// Builds the key path and appends subKey after stripping its trailing backslashes. For example,
// HKEY_LOCAL_MACHINE with "SYSTEM\" gives "HKEY_LOCAL_MACHINE\SYSTEM". A null or empty subKey
// gives the key's own path.
bool SubPath(HKEY key, LPCWSTR subKey, std::string* path)
{
    if (!PathOf(key, path)) {
        return false;
    }
    std::string sub = Text(subKey);
    while (!sub.empty() && sub.back() == '\\') {
        sub.pop_back();
    }
    if (!sub.empty()) {
        *path += "\\" + sub;
    }
    return true;
}

// Store statuses become Win32 codes. A missing key and a missing value both map to
// ERROR_FILE_NOT_FOUND.
LSTATUS ErrorOf(const zyn::RegResult& result)
{
    switch (result.status) {
    case zyn::RegStatus::Ok: return ERROR_SUCCESS;
    case zyn::RegStatus::KeyNotFound:
    case zyn::RegStatus::ValueNotFound: return ERROR_FILE_NOT_FOUND;
    case zyn::RegStatus::InvalidPath: return ERROR_INVALID_PARAMETER;
    case zyn::RegStatus::BadFile: return ERROR_REGISTRY_CORRUPT;
    case zyn::RegStatus::IoError: return ERROR_CANTWRITE;
    }
    return ERROR_GEN_FAILURE;
}

// The caller owns the new handle and releases it with RegCloseKey.
LSTATUS NewKey(const std::string& path, PHKEY result)
{
    auto* handle = new (std::nothrow) HKEY__{kKeyMagic, path};
    if (handle == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *result = handle;
    return ERROR_SUCCESS;
}

}  // namespace

// options and desired are ignored. The key is read only to prove it exists. The handle keeps the
// canonical form of the path, or the path as built when CanonicalKeyPath has no value.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    (void)options;
    (void)desired;
    std::string path;
    if (result == nullptr || !SubPath(key, subKey, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    zyn::RegKey found;
    zyn::RegResult read = zyn::RegistryStore::ForRoot().ReadKey(path, &found);
    if (!read.ok()) {
        return ErrorOf(read);
    }
    return NewKey(zyn::CanonicalKeyPath(path).value_or(path), result);
}

// The store's created flag decides the disposition: REG_CREATED_NEW_KEY for a new key,
// REG_OPENED_EXISTING_KEY otherwise.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        void* securityAttributes, PHKEY result, LPDWORD disposition)
{
    (void)reserved;
    (void)keyClass;
    (void)options;
    (void)desired;
    (void)securityAttributes;
    std::string path;
    if (result == nullptr || !SubPath(key, subKey, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    bool created = false;
    zyn::RegResult made = zyn::RegistryStore::ForRoot().CreateKey(path, &created);
    if (!made.ok()) {
        return ErrorOf(made);
    }
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return NewKey(zyn::CanonicalKeyPath(path).value_or(path), result);
}

LSTATUS RegCloseKey(HKEY key)
{
    std::string path;
    if (!PathOf(key, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    // Predefined keys pass PathOf, but they fall in this range and are never deleted.
    if (reinterpret_cast<std::uintptr_t>(key) < 0x80000000 || reinterpret_cast<std::uintptr_t>(key) > 0x80000003) {
        key->Magic = 0;
        delete key;
    }
    return ERROR_SUCCESS;
}

// *dataSize is in/out. On input it is the buffer capacity; on output it is the value's size. For
// example, a 10-byte value with *dataSize 4 and data set answers ERROR_MORE_DATA with *dataSize 10
// and copies nothing. With data null, only the type and size are returned.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD dataSize)
{
    (void)reserved;
    std::string path;
    if (!PathOf(key, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    if (data != nullptr && dataSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    zyn::RegValue value;
    zyn::RegResult read = zyn::RegistryStore::ForRoot().QueryValue(path, Text(valueName), &value);
    if (!read.ok()) {
        return ErrorOf(read);
    }
    if (type != nullptr) {
        *type = value.type;
    }
    if (dataSize == nullptr) {
        return ERROR_SUCCESS;
    }
    // The capacity must be saved before *dataSize is overwritten with the value's size.
    DWORD available = *dataSize;
    *dataSize = static_cast<DWORD>(value.data.size());
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (available < value.data.size()) {
        return ERROR_MORE_DATA;
    }
    if (!value.data.empty()) {
        std::memcpy(data, value.data.data(), value.data.size());
    }
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize)
{
    (void)reserved;
    std::string path;
    if (!PathOf(key, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    // A REG_DWORD must be exactly 4 bytes and a REG_QWORD exactly 8, so a REG_DWORD of 2 bytes is
    // rejected. Null data with size 0 stores an empty value.
    if ((data == nullptr && dataSize != 0) || (type == REG_DWORD && dataSize != 4) || (type == REG_QWORD && dataSize != 8)) {
        return ERROR_INVALID_PARAMETER;
    }
    zyn::RegValue value;
    value.name = Text(valueName);
    value.type = type;
    value.data.assign(data, data + dataSize);
    return ErrorOf(zyn::RegistryStore::ForRoot().SetValue(path, value));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    std::string path;
    if (!PathOf(key, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    return ErrorOf(zyn::RegistryStore::ForRoot().DeleteValue(path, Text(valueName)));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    std::string path;
    if (!SubPath(key, subKey, &path)) {
        return ERROR_INVALID_HANDLE;
    }
    return ErrorOf(zyn::RegistryStore::ForRoot().DeleteKey(path));
}

// The full subkey list is fetched on each call and the name at index is picked. *nameSize counts
// characters, including the NUL on input and excluding it on output. For example, "Services" needs
// at least 9 and leaves 8. On ERROR_MORE_DATA, *nameSize is left unchanged.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classSize, void* lastWriteTime)
{
    (void)reserved;
    (void)keyClass;
    (void)classSize;
    (void)lastWriteTime;
    std::string path;
    // Unlike the other registry functions here, a bad handle answers ERROR_INVALID_PARAMETER.
    if (!PathOf(key, &path) || name == nullptr || nameSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> names;
    zyn::RegResult listed = zyn::RegistryStore::ForRoot().EnumSubkeys(path, &names);
    if (!listed.ok()) {
        return ErrorOf(listed);
    }
    if (index >= names.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    std::u16string wide = zyn::Utf8ToUtf16(names[index]);
    if (wide.size() + 1 > *nameSize) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *nameSize = static_cast<DWORD>(wide.size());
    return ERROR_SUCCESS;
}

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName)
{
    // Only the local machine (null server) and a non-empty source name are accepted.
    if (serverName != nullptr || sourceName == nullptr || sourceName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* source = new (std::nothrow) EventSource{kSourceMagic, Text(sourceName)};
    if (source == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return source;
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    auto* source = static_cast<EventSource*>(eventLog);
    if (source == nullptr || source->Magic != kSourceMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    source->Magic = 0;
    delete source;
    return TRUE;
}

// The record is stamped with the system clock at the time of the call. A null entry in strings
// becomes an empty string. Raw data is copied only when the pointer is non-null and dataSize is
// nonzero.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData)
{
    (void)userSid;
    auto* source = static_cast<EventSource*>(eventLog);
    if (source == nullptr || source->Magic != kSourceMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    zyn::EventRecord record;
    record.time = std::chrono::system_clock::now();
    record.source = source->Name;
    record.code = eventId;
    record.type = type;
    record.category = category;
    for (WORD i = 0; i < numStrings; ++i) {
        record.strings.push_back(Text(strings[i]));
    }
    if (rawData != nullptr && dataSize != 0) {
        record.rawData.assign(static_cast<BYTE*>(rawData), static_cast<BYTE*>(rawData) + dataSize);
    }
    // Append answers an error text, which is empty on success. Any text maps to ERROR_CANTWRITE.
    std::string error = zyn::EventLog::ForRoot().Append(record);
    if (!error.empty()) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}
