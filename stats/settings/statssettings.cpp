// The monitor's settings and the log schedule in the root's registry.
#include "settings/statssettings.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "um/winreg.h"
#include "zyn/text.h"

namespace {

// An open registry key, closed when it goes.
class tKey {
public:
    // Opens key under HKEY_LOCAL_MACHINE; with create, creates it when missing.
    tKey(const char* key, bool create)
    {
        // The registry calls take UTF-16 names, so the UTF-8 path is converted once and kept alive
        // for the call.
        const std::u16string name = zyn::Utf8ToUtf16(key);
        if (create) {
            // Only this branch asks for write access, so a tKey used for Write or its helpers must
            // be built with create true; RegCreateKeyExW also opens the key when it already
            // exists.
            m_status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
        } else {
            // Read-only access is enough for the Load functions, which never write.
            m_status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &m_key);
        }
    }
    // m_status holds the result of opening, so a key that failed to open is never closed.
    ~tKey()
    {
        if (m_status == ERROR_SUCCESS) {
            RegCloseKey(m_key);
        }
    }
    // Copying is forbidden because two copies would close the same handle twice.
    tKey(const tKey&) = delete;
    tKey& operator=(const tKey&) = delete;

    bool IsOpen() const { return m_status == ERROR_SUCCESS; }

    // Reads a value of the given type into *data; false when it is missing or of another type.
    bool Read(const char* value, DWORD wantedType, std::vector<BYTE>* data) const
    {
        // Two queries are made. The first passes no buffer and learns only the type and byte size,
        // so a value of the wrong type is rejected before anything is allocated.
        const std::u16string name = zyn::Utf8ToUtf16(value);
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(m_key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != wantedType) {
            return false;
        }
        data->assign(size, 0);
        // The second query fills the buffer. The type is checked again in case the value changed
        // in between. The comma expression then trims *data to the byte count the query returned,
        // and only once both checks pass.
        return RegQueryValueExW(m_key, name.c_str(), nullptr, &type, data->data(), &size) == ERROR_SUCCESS &&
               type == wantedType && (data->resize(size), true);
    }
    // Reads a REG_DWORD value.
    template <class T>
    void ReadDword(const char* value, T* field) const
    {
        std::vector<BYTE> data;
        DWORD number = 0;
        // A missing value, another type or any size but four bytes leaves *field untouched, which
        // is how the callers' defaults survive.
        if (Read(value, REG_DWORD, &data) && data.size() == sizeof(number)) {
            // For signed fields the cast wraps back: -1200 is stored as 0xfffffb50 and cast to int
            // gives -1200 again.
            std::memcpy(&number, data.data(), sizeof(number));
            *field = static_cast<T>(number);
        }
    }
    // Reads a REG_SZ value (UTF-16 in the registry, UTF-8 here).
    void ReadText(const char* value, std::string* field) const
    {
        std::vector<BYTE> data;
        if (!Read(value, REG_SZ, &data)) {
            return;
        }
        // The byte count halves into UTF-16 units; an odd trailing byte is dropped.
        std::u16string text(data.size() / 2, u'\0');
        std::memcpy(text.data(), data.data(), text.size() * 2);
        // Stored text usually carries its terminator, which WriteText writes: "ab" arrives as 6
        // bytes, which is 3 units ending in NUL, and cutting at the first NUL leaves "ab".
        const size_t end = text.find(u'\0');
        if (end != std::u16string::npos) {
            text.resize(end);
        }
        *field = zyn::Utf16ToUtf8(text);
    }

    bool Write(const char* value, DWORD type, const void* data, size_t size)
    {
        const std::u16string name = zyn::Utf8ToUtf16(value);
        // The byte size is narrowed to DWORD as the registry API takes it.
        return RegSetValueExW(m_key, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                              static_cast<DWORD>(size)) == ERROR_SUCCESS;
    }
    // Stores the four bytes in the machine's byte order, which ReadDword reads back with memcpy.
    bool WriteDword(const char* value, std::uint32_t number) { return Write(value, REG_DWORD, &number, sizeof(number)); }
    bool WriteText(const char* value, const std::string& text)
    {
        const std::u16string wide = zyn::Utf8ToUtf16(text);
        // The size counts the terminating NUL, so "ab" is written as 6 bytes; ReadText strips it
        // again.
        return Write(value, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    }

private:
    HKEY m_key = nullptr;
    LSTATUS m_status = ERROR_FILE_NOT_FOUND;
};

// Gives the value name of a column, so 3 becomes "col3"; 16 bytes hold the name for any int.
std::string ColumnValueName(int column)
{
    char name[16];
    std::snprintf(name, sizeof(name), kValueColumnFormat, column);
    return name;
}

}  // namespace

// Returns false only when the key cannot be opened. After that each value is read on its own, and
// one that is missing or malformed leaves the caller's field as it was.
bool LoadStatsConfig(StatsConfig* config)
{
    const tKey key(kStatsSettingsKey, false);
    if (!key.IsOpen()) {
        return false;
    }
    key.ReadDword(kValueX, &config->x);
    key.ReadDword(kValueY, &config->y);
    key.ReadDword(kValueCx, &config->cx);
    key.ReadDword(kValueCy, &config->cy);
    key.ReadDword(kValueEnablePerfmon, &config->enablePerfmon);
    key.ReadDword(kValueHistoryLength, &config->historyLength);
    key.ReadDword(kValueInterval, &config->interval);
    key.ReadDword(kValueFormat, &config->format);
    key.ReadDword(kValueDigits, &config->digits);
    key.ReadText(kValueFilename, &config->filename);
    // The six column widths must match the count SaveStatsConfig writes.
    for (int column = 0; column < 6; ++column) {
        key.ReadDword(ColumnValueName(column).c_str(), &config->columnWidths[column]);
    }
    // ReadText does not tell whether the value existed, so a probe decides. Without it, a missing
    // value would split an empty text and replace the default counter list with an empty one,
    // while a stored empty text is meant to give an empty list.
    std::string counters;
    bool haveCounters = false;
    {
        std::vector<BYTE> probe;
        haveCounters = key.Read(kValueCounters, REG_SZ, &probe);
    }
    if (haveCounters) {
        key.ReadText(kValueCounters, &counters);
        config->counters = SplitCounterPaths(counters);
    }
    return true;
}

// The key is created when missing. Every value is attempted even after one fails, because each
// call stands before "&& ok" and the short-circuit never skips a write.
bool SaveStatsConfig(const StatsConfig& config)
{
    tKey key(kStatsSettingsKey, true);
    if (!key.IsOpen()) {
        return false;
    }
    // Signed fields are cast to 32 bits, so x = -1200 is stored as 0xfffffb50.
    bool ok = key.WriteDword(kValueX, static_cast<std::uint32_t>(config.x));
    ok = key.WriteDword(kValueY, static_cast<std::uint32_t>(config.y)) && ok;
    ok = key.WriteDword(kValueCx, static_cast<std::uint32_t>(config.cx)) && ok;
    ok = key.WriteDword(kValueCy, static_cast<std::uint32_t>(config.cy)) && ok;
    ok = key.WriteDword(kValueEnablePerfmon, config.enablePerfmon) && ok;
    ok = key.WriteDword(kValueHistoryLength, static_cast<std::uint32_t>(config.historyLength)) && ok;
    ok = key.WriteDword(kValueInterval, static_cast<std::uint32_t>(config.interval)) && ok;
    ok = key.WriteDword(kValueFormat, static_cast<std::uint32_t>(config.format)) && ok;
    ok = key.WriteDword(kValueDigits, static_cast<std::uint32_t>(config.digits)) && ok;
    ok = key.WriteText(kValueFilename, config.filename) && ok;
    for (int column = 0; column < 6; ++column) {
        ok = key.WriteDword(ColumnValueName(column).c_str(), static_cast<std::uint32_t>(config.columnWidths[column])) &&
             ok;
    }
    // The counter list is stored as one joined text, which LoadStatsConfig splits back.
    ok = key.WriteText(kValueCounters, JoinCounterPaths(config.counters)) && ok;
    return ok;
}

// localtime_r fills a local broken-down time whose year counts from 1900 and month from 0, so both
// are shifted to the stored form. tm_wday keeps 0 for Sunday, and milliseconds stays 0.
tScheduleTime ScheduleTimeFromLocal(std::time_t when)
{
    std::tm local = {};
    localtime_r(&when, &local);
    tScheduleTime time;
    time.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    time.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    time.dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    time.day = static_cast<std::uint16_t>(local.tm_mday);
    time.hour = static_cast<std::uint16_t>(local.tm_hour);
    time.minute = static_cast<std::uint16_t>(local.tm_min);
    time.second = static_cast<std::uint16_t>(local.tm_sec);
    return time;
}

std::time_t LocalFromScheduleTime(const tScheduleTime& time)
{
    // Fields out of range give -1 without calling mktime. The year and day of week are not
    // checked, and mktime normalises a day past the month's end, so 31 April becomes 1 May.
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 || time.minute > 59 ||
        time.second > 59) {
        return -1;
    }
    std::tm local = {};
    local.tm_year = time.year - 1900;
    local.tm_mon = time.month - 1;
    local.tm_mday = time.day;
    local.tm_hour = time.hour;
    local.tm_min = time.minute;
    local.tm_sec = time.second;
    // The value -1 lets mktime find whether daylight saving applies, so a time made by
    // ScheduleTimeFromLocal maps back to the same time_t.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

tLogSchedule LoadLogSchedule(std::time_t now)
{
    // Every field starts at its default and each registry value then overrides it; the end
    // defaults to one minute before the start.
    tLogSchedule schedule;
    schedule.start = ScheduleTimeFromLocal(now);
    schedule.end = ScheduleTimeFromLocal(now - 60);
    {
        const tKey product(kProductKey, false);
        std::string appHome;
        bool haveHome = false;
        if (product.IsOpen()) {
            std::vector<BYTE> probe;
            // The probe tells whether AppHome exists, since ReadText leaves appHome empty either
            // way.
            haveHome = product.Read("AppHome", REG_SZ, &probe);
            product.ReadText("AppHome", &appHome);
        }
        // The home is joined without a separator, so it must end in a backslash: a home of "c:\x\"
        // gives "c:\x\Data\ZynStats".
        schedule.directory = haveHome ? appHome + "Data\\ZynStats" : "c:\\";
    }
    const tKey key(kStatsSettingsKey, false);
    // Without the settings key, the defaults are returned, including the directory chosen above.
    if (!key.IsOpen()) {
        return schedule;
    }
    key.ReadDword(kValueServiceInterval, &schedule.intervalMs);
    key.ReadDword(kValueServiceIntervalUnits, &schedule.intervalUnits);
    // Each pair links a value name to the field it fills. The raw 16 bytes are copied only when
    // the size is exact, so a shorter or longer value keeps the default; the fields themselves are
    // not checked here.
    for (auto [name, field] : {std::pair{kValueScheduledStart, &schedule.start}, std::pair{kValueScheduledEnd, &schedule.end}}) {
        std::vector<BYTE> data;
        if (key.Read(name, REG_BINARY, &data) && data.size() == sizeof(tScheduleTime)) {
            std::memcpy(field, data.data(), sizeof(tScheduleTime));
        }
    }
    // A stored directory overrides the one derived from the product key.
    key.ReadText(kValueLoggingDirectory, &schedule.directory);
    return schedule;
}

bool SaveLogSchedule(const tLogSchedule& schedule)
{
    tKey key(kStatsSettingsKey, true);
    if (!key.IsOpen()) {
        return false;
    }
    bool ok = key.WriteDword(kValueServiceInterval, schedule.intervalMs);
    ok = key.WriteDword(kValueServiceIntervalUnits, schedule.intervalUnits) && ok;
    // The times are written as their 16 in-memory bytes, matching the exact-size copy in
    // LoadLogSchedule.
    ok = key.Write(kValueScheduledStart, REG_BINARY, &schedule.start, sizeof(schedule.start)) && ok;
    ok = key.Write(kValueScheduledEnd, REG_BINARY, &schedule.end, sizeof(schedule.end)) && ok;
    ok = key.WriteText(kValueLoggingDirectory, schedule.directory) && ok;
    return ok;
}
