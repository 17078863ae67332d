// The exclusion filter exports: a table of names that must never be accelerated, loaded from a
// UTF-16 list file, and the accelerate calls that consult it before asking the driver.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "chained_hash.h"
#include "ifcinternal.h"
#include "um/drives.h"
#include "um/textfile.h"
#include "um/winreg.h"

// The filter behind the opaque handle.
struct ZYN_EXCLUSION_FILTER {
    zynifc::ExclusionTable* Table;  // the names; owned
    HANDLE Driver;                  // from ZynOpenDriver; INVALID_HANDLE_VALUE until opened
};

namespace zynifc {
namespace {

constexpr DWORD kMsgNoDefaultList = 0x80070001;    // the default list's name could not be found
constexpr DWORD kMsgDefaultListFailed = 0x80070002;  // the default list could not be loaded

constexpr const WCHAR* kInstallInfoKey = u"SOFTWARE\\Vantrel Software\\Products\\Vantrel.SQL NT Server\\InstallInfo";
constexpr const WCHAR* kInstallDataValue = u"InstallData";
constexpr const WCHAR* kListFileName = u"zynexclude.lst";
constexpr DWORD kInstallDataBytes = 520;
constexpr std::size_t kDefaultPathUnits = 130;  // the default list's path with its NUL
constexpr DWORD kPathUnits = 260;
constexpr int kLineUnits = 260;  // a line piece of at most 259 units and its NUL

// Writes a warning about the default list to the event log under the source "ZynIfc": the
// system's text for the thread's last error (up to its first carriage return), after the
// insertion when one is given. The last error is kept.
void ReportLastError(WORD type, DWORD eventId, const WCHAR* insertion)
{
    DWORD error = GetLastError();
    WCHAR text[512] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 1033, text, 512,
                       nullptr) == 0) {
        text[0] = 0;
    }
    for (WCHAR* c = text; *c != 0; ++c) {
        if (*c == u'\r') {
            *c = 0;
            break;
        }
    }
    HANDLE source = RegisterEventSourceW(nullptr, u"ZynIfc");
    if (source != nullptr) {
        LPCWSTR strings[2] = {insertion, text};
        if (insertion != nullptr) {
            ReportEventW(source, type, 0, eventId, nullptr, 2, 0, strings, nullptr);
        } else {
            ReportEventW(source, type, 0, eventId, nullptr, 1, 0, strings + 1, nullptr);
        }
        DeregisterEventSource(source);
    }
    SetLastError(error);
}

// The default list's path from the product's install directory; false (with the last error)
// when it is not located or the path does not fit its buffer.
bool LocateDefaultList(std::u16string* path)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallInfoKey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return false;
    }
    WCHAR directory[kInstallDataBytes / 2 + 1] = {};
    DWORD bytes = kInstallDataBytes;
    DWORD type = 0;
    status = RegQueryValueExW(key, kInstallDataValue, nullptr, &type, reinterpret_cast<BYTE*>(directory), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        SetLastError(status != ERROR_SUCCESS ? static_cast<DWORD>(status) : ERROR_INVALID_DATA);
        return false;
    }
    std::u16string text(directory);
    if (!text.empty() && text.back() == u'\\') {
        text.pop_back();
    }
    text += u'\\';
    text += kListFileName;
    if (text.size() + 1 > kDefaultPathUnits) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *path = text;
    return true;
}

// Adds the entry of one line, if it has one: the text before ';', its first token delimited by
// line feeds and tabs, without trailing spaces and leading spaces and tabs.
void AddListLine(ZYN_EXCLUSION_FILTER* filter, std::u16string_view line)
{
    line = line.substr(0, line.find(u';'));
    std::size_t start = line.find_first_not_of(u"\n\t");
    if (start == std::u16string_view::npos) {
        return;
    }
    line = line.substr(start);
    line = line.substr(0, line.find_first_of(u"\n\t"));
    std::size_t last = line.find_last_not_of(u' ');
    line = last == std::u16string_view::npos ? std::u16string_view() : line.substr(0, last + 1);
    std::size_t first = line.find_first_not_of(u" \t");
    if (first == std::u16string_view::npos) {
        return;
    }
    std::u16string entry(line.substr(first));
    ZynFltAddName(filter, entry.c_str());
}

// Loads a list file into the filter; false with the last error when it cannot be read.
bool LoadList(ZYN_EXCLUSION_FILTER* filter, const WCHAR* path)
{
    WCHAR full[kPathUnits];
    DWORD length = GetFullPathNameW(path, kPathUnits, full, nullptr);
    if (length == 0 || length >= kPathUnits) {
        if (length != 0) {
            SetLastError(ERROR_INVALID_NAME);
        }
        return false;
    }
    DWORD attributes = GetFileAttributesW(full);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    TextFileW* file = OpenTextFileW(full);
    if (file == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    WCHAR line[kLineUnits];
    while (ReadTextLineW(file, line, kLineUnits) != nullptr) {
        AddListLine(filter, line);
    }
    CloseTextFileW(file);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// A filter with an empty table and an open driver handle, or null with the last error.
ZYN_EXCLUSION_FILTER* NewFilter()
{
    auto* filter = new (std::nothrow) ZYN_EXCLUSION_FILTER{nullptr, INVALID_HANDLE_VALUE};
    if (filter == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        filter->Table = new ExclusionTable;
    } catch (const std::bad_alloc&) {
        delete filter;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    filter->Driver = ZynOpenDriver();
    if (filter->Driver == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        delete filter->Table;
        delete filter;
        SetLastError(error);
        return nullptr;
    }
    return filter;
}

// Whether a normalised name is an entry or contains one.
bool Excluded(const ZYN_EXCLUSION_FILTER* filter, const std::u16string& name)
{
    if (filter->Table->Contains(name)) {
        return true;
    }
    if (filter->Table->Count() == 0) {
        return false;
    }
    for (const std::u16string& entry : filter->Table->Names()) {
        if (name.find(entry) != std::u16string::npos) {
            return true;
        }
    }
    return false;
}

// Normalises a caller's name for a filter call; false with the last error.
bool Prepare(const ZYN_EXCLUSION_FILTER* filter, const WCHAR* name, std::u16string* normalised)
{
    DWORD error = filter == nullptr ? ERROR_INVALID_PARAMETER : NormaliseName(name, normalised);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace zynifc

using namespace zynifc;

extern "C" {

ZYN_EXCLUSION_FILTER* ZynFltNewExclusionFilter(void)
{
    ZYN_EXCLUSION_FILTER* filter = NewFilter();
    if (filter == nullptr) {
        return nullptr;
    }
    std::u16string path;
    if (!LocateDefaultList(&path)) {
        ReportLastError(EVENTLOG_WARNING_TYPE, kMsgNoDefaultList, nullptr);
    } else if (!LoadList(filter, path.c_str())) {
        ReportLastError(EVENTLOG_WARNING_TYPE, kMsgDefaultListFailed, path.c_str());
    }
    return filter;
}

ZYN_EXCLUSION_FILTER* ZynFltNewExclusionFilter2(const WCHAR* listPath)
{
    ZYN_EXCLUSION_FILTER* filter = NewFilter();
    if (filter == nullptr || listPath == nullptr) {
        return filter;
    }
    if (!LoadList(filter, listPath)) {
        DWORD error = GetLastError();
        ZynFltDeleteExclusionFilter(filter);
        SetLastError(error);
        return nullptr;
    }
    return filter;
}

void ZynFltDeleteExclusionFilter(ZYN_EXCLUSION_FILTER* filter)
{
    if (filter == nullptr) {
        return;
    }
    if (filter->Driver != INVALID_HANDLE_VALUE) {
        CloseHandle(filter->Driver);
    }
    delete filter->Table;
    delete filter;
}

BOOL ZynFltAddName(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    if (normalised.empty()) {
        // An empty entry would be inside every name and exclude them all.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = filter->Table->Add(normalised);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL ZynFltDeleteName(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    DWORD error = filter->Table->Remove(normalised);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL ZynFltIsNameInList(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return filter->Table->Contains(normalised);
}

BOOL ZynFltIsNameExcluded(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return Excluded(filter, normalised);
}

BOOL ZynFltGetNameList(ZYN_EXCLUSION_FILTER* filter, WCHAR* buffer, DWORD* size)
{
    if (filter == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One pass under the bucket locks: the copy is made from exactly what was measured, so
    // names added meanwhile can never make it run past the buffer.
    std::vector<std::u16string> names = filter->Table->Names();
    std::size_t need = 2;
    for (const std::u16string& name : names) {
        need += 2 * name.size() + 2;
    }
    if (buffer == nullptr || *size < need) {
        *size = static_cast<DWORD>(need);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    WCHAR* out = buffer;
    for (const std::u16string& name : names) {
        std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        out += name.size() + 1;
    }
    *out = 0;
    *size = static_cast<DWORD>(need);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ZynFltAccelerateFile(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    if (Excluded(filter, normalised)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return ZynStartTrackingFile(filter->Driver, normalised.c_str());
}

BOOL ZynFltAccelerateFile2(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name, DWORD policy)
{
    std::u16string normalised;
    if (!Prepare(filter, name, &normalised)) {
        return FALSE;
    }
    if (Excluded(filter, normalised)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return ZynStartTrackingFile2(filter->Driver, normalised.c_str(), policy);
}

}  // extern "C"
