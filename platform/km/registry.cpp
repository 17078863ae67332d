// The registry, kernel side: direct queries and value writes under \Registry\..., served by the
// registry store of the machine root in force.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "km/irql.h"
#include "km/pool.h"
#include "km/registry.h"
#include "zyn/registry.h"
#include "zyn/text.h"

namespace {

// Buffers RtlQueryRegistryValues allocates for strings (the caller frees them with ExFreePool).
constexpr ULONG kRegistryStringTag = PoolTag("RtlQ");

constexpr std::string_view kRegistryPrefix = "\\registry\\";

std::u16string_view WideText(PCWSTR text)
{
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The store path of an absolute kernel path, or nothing when it is not \Registry\Machine\...
// or \Registry\User\....
std::optional<std::string> StorePath(PCWSTR path)
{
    const std::string text = zyn::Utf16ToUtf8(WideText(path));
    if (zyn::FoldName(text).compare(0, kRegistryPrefix.size(), kRegistryPrefix) != 0) {
        return std::nullopt;
    }
    return zyn::CanonicalKeyPath(text);
}

// Tells a damaged file or an I/O error on stderr, once for each new message, as a kernel would
// log it: the caller sees only a status.
void TellFailure(const std::string& message)
{
    static std::mutex lock;
    static std::string lastMessage;
    std::lock_guard<std::mutex> guard(lock);
    if (message != lastMessage) {
        std::fprintf(stderr, "registry: %s\n", message.c_str());
        lastMessage = message;
    }
}

// The status of a store result.
NTSTATUS StatusOf(const zyn::RegResult& result)
{
    switch (result.status) {
    case zyn::RegStatus::Ok:
        return STATUS_SUCCESS;
    case zyn::RegStatus::KeyNotFound:
    case zyn::RegStatus::ValueNotFound:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case zyn::RegStatus::InvalidPath:
        return STATUS_OBJECT_NAME_INVALID;
    case zyn::RegStatus::BadFile:
        TellFailure(result.message);
        return STATUS_FILE_CORRUPT_ERROR;
    case zyn::RegStatus::IoError:
        break;
    }
    TellFailure(result.message);
    return STATUS_IO_DEVICE_ERROR;
}

void RequirePassiveLevel(ULONG_PTR what)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), what, 0, 0x30);
    }
}

// Stores string data (UTF-16 bytes) into the UNICODE_STRING at destination: into its buffer
// when it has one, else into one allocated here. The text ends at its first NUL (all of it for
// REG_MULTI_SZ) and is stored NUL-terminated.
NTSTATUS StoreString(PUNICODE_STRING destination, ULONG type, const UCHAR* data, SIZE_T length)
{
    SIZE_T bytes = length & ~static_cast<SIZE_T>(1);
    if (type != REG_MULTI_SZ) {
        for (SIZE_T i = 0; i + 1 < bytes; i += 2) {
            if (data[i] == 0 && data[i + 1] == 0) {
                bytes = i;
                break;
            }
        }
    }
    if (bytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const auto needed = static_cast<USHORT>(bytes + sizeof(WCHAR));
    if (destination->Buffer == nullptr) {
        destination->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, kRegistryStringTag));
        if (destination->Buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        destination->MaximumLength = needed;
    } else if (destination->MaximumLength < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(destination->Buffer, data, bytes);
    destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    destination->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Stores one value's data at an entry's EntryContext, as a direct query does: strings into a
// UNICODE_STRING, data of up to four bytes into a ULONG, longer data into a buffer whose first
// LONG holds its size negated (a buffer that does not say its size is never written).
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const UCHAR* data, SIZE_T length)
{
    if (entry.EntryContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        return StoreString(static_cast<PUNICODE_STRING>(entry.EntryContext), type, data, length);
    }
    if (length <= sizeof(ULONG)) {
        std::memcpy(entry.EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    LONG size = 0;
    std::memcpy(&size, entry.EntryContext, sizeof size);
    if (size >= 0 || static_cast<SIZE_T>(-static_cast<LONGLONG>(size)) < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
}

// Stores an entry's default; the length of a string default may be left 0.
NTSTATUS StoreDefault(const RTL_QUERY_REGISTRY_TABLE& entry)
{
    SIZE_T length = entry.DefaultLength;
    if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
        if (length == 0) {
            length = (WideText(static_cast<PCWSTR>(entry.DefaultData)).size() + 1) * sizeof(WCHAR);
        }
    } else if (entry.DefaultType == REG_DWORD && length == 0) {
        length = sizeof(ULONG);
    }
    if (entry.DefaultData == nullptr && length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return StoreDirect(entry, entry.DefaultType, static_cast<const UCHAR*>(entry.DefaultData), length);
}

// The type an entry accepts: the one its flags check for, else its default's; REG_NONE takes
// any type.
ULONG ExpectedType(const RTL_QUERY_REGISTRY_TABLE& entry)
{
    if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0) {
        return (entry.Flags >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) & 0xFF;
    }
    return entry.DefaultType;
}

// Serves one entry from the key's values (null key: the key is absent).
NTSTATUS QueryEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const zyn::RegKey* key)
{
    const std::string name = zyn::Utf16ToUtf8(WideText(entry.Name));
    const zyn::RegValue* value = key != nullptr ? key->Find(name) : nullptr;
    const ULONG expected = ExpectedType(entry);
    // A value of another type, or a REG_DWORD that is not four bytes, counts as absent.
    if (value != nullptr && ((expected != REG_NONE && value->type != expected) ||
                             (value->type == REG_DWORD && value->data.size() != sizeof(ULONG)))) {
        value = nullptr;
    }
    if (value != nullptr) {
        return StoreDirect(entry, value->type, value->data.data(), value->data.size());
    }
    if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0 || entry.DefaultType == REG_NONE) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return StoreDefault(entry);
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID environment)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(environment);
    RequirePassiveLevel(reinterpret_cast<ULONG_PTR>(queryTable));
    if (relativeTo != RTL_REGISTRY_ABSOLUTE || path == nullptr || queryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
         ++entry) {
        if (entry->QueryRoutine != nullptr || entry->Name == nullptr ||
            (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) == 0) {
            return STATUS_INVALID_PARAMETER;  // only direct queries of named values are served
        }
    }
    const std::optional<std::string> storePath = StorePath(path);
    if (!storePath) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    zyn::RegKey key;
    const zyn::RegResult read = zyn::RegistryStore::ForRoot().ReadKey(*storePath, &key);
    if (!read && read.status != zyn::RegStatus::KeyNotFound) {
        return StatusOf(read);
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable; entry->Name != nullptr && NT_SUCCESS(status); ++entry) {
        status = QueryEntry(*entry, read ? &key : nullptr);
    }
    return status;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength)
{
    RequirePassiveLevel(reinterpret_cast<ULONG_PTR>(valueData));
    if (relativeTo != RTL_REGISTRY_ABSOLUTE || path == nullptr || (valueData == nullptr && valueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::optional<std::string> storePath = StorePath(path);
    if (!storePath) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    zyn::RegValue value;
    value.name = zyn::Utf16ToUtf8(WideText(valueName));
    value.type = valueType;
    const auto* bytes = static_cast<const UCHAR*>(valueData);
    value.data.assign(bytes, bytes + valueLength);
    return StatusOf(zyn::RegistryStore::ForRoot().SetValue(*storePath, value));
}
