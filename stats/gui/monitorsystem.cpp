// The monitor's machine services over the Win32 layer and the client library.
#include "gui/monitorsystem.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ZynIfc.h"
#include "um/drives.h"
#include "um/winreg.h"
#include "um/winsvc.h"

std::u16string Widen(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        int extra = 0;
        if (c >= 0xF0) { cp = c & 0x07; extra = 3; }
        else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
        else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool tDriverSource::ReadStatistics(StatisticsRecord* record)
{
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        return false;
    }
    const BOOL ok = ZynGetStatistics(driver, record, sizeof(*record));
    ZynCloseDriver(driver);
    return ok != FALSE;
}

bool tDriverSource::ReadParameters(ParametersRecord* record)
{
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        return false;
    }
    const BOOL ok = ZynGetParameters(driver, record, sizeof(*record));
    ZynCloseDriver(driver);
    return ok != FALSE;
}

namespace {

// An open registry key, closed when it goes.
class tKey {
public:
    tKey(const std::string& path, bool create)
    {
        const std::u16string wide = Widen(path);
        if (create) {
            DWORD disposition = 0;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &m_key, &disposition) != ERROR_SUCCESS) {
                m_key = nullptr;
            }
        } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~tKey()
    {
        if (m_key) RegCloseKey(m_key);
    }
    tKey(const tKey&) = delete;
    tKey& operator=(const tKey&) = delete;
    bool IsOpen() const { return m_key != nullptr; }

    bool ReadDword(const char* name, std::uint32_t* value) const
    {
        DWORD type = 0, data = 0, size = sizeof(data);
        if (!m_key || RegQueryValueExW(m_key, Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                          ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) {
            return false;
        }
        *value = data;
        return true;
    }
    bool ReadInt(const char* name, std::int32_t* value) const
    {
        std::uint32_t v = 0;
        if (!ReadDword(name, &v)) return false;
        *value = static_cast<std::int32_t>(v);
        return true;
    }
    bool ReadBinary(const char* name, std::vector<std::uint8_t>* bytes) const
    {
        DWORD type = 0, size = 0;
        const std::u16string wide = Widen(name);
        if (!m_key || RegQueryValueExW(m_key, wide.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
        bytes->assign(size, 0);
        return RegQueryValueExW(m_key, wide.c_str(), nullptr, &type, bytes->data(), &size) == ERROR_SUCCESS &&
               (bytes->resize(size), true);
    }
    // Reads a text of at most maxBytes (its NUL included).
    bool ReadText(const char* name, std::size_t maxBytes, std::string* text) const
    {
        std::vector<std::uint8_t> bytes;
        if (!ReadBinary(name, &bytes)) return false;
        if (bytes.size() > maxBytes) bytes.resize(maxBytes);
        std::u16string wide;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (c == 0) break;
            wide += c;
        }
        *text = Narrow(wide);
        return true;
    }
    bool WriteDword(const char* name, std::uint32_t value)
    {
        return m_key && RegSetValueExW(m_key, Widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                       sizeof(value)) == ERROR_SUCCESS;
    }
    bool WriteBinary(const char* name, const std::uint8_t* data, std::size_t size)
    {
        return m_key && RegSetValueExW(m_key, Widen(name).c_str(), 0, REG_BINARY, data, static_cast<DWORD>(size)) ==
                            ERROR_SUCCESS;
    }
    bool WriteText(const char* name, const std::string& text)
    {
        const std::u16string wide = Widen(text);
        return m_key && RegSetValueExW(m_key, Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                       static_cast<DWORD>((wide.size() + 1) * 2)) == ERROR_SUCCESS;
    }

private:
    HKEY m_key = nullptr;
};

const char* const kColumnNames[6] = {"col0", "col1", "col2", "col3", "col4", "col5"};

}  // namespace

void LoadStatsConfig(StatsConfig* config)
{
    tKey key(kStatsSettingsKey, false);
    if (!key.IsOpen()) {
        return;
    }
    key.ReadInt("x", &config->x);
    key.ReadInt("y", &config->y);
    key.ReadInt("cx", &config->cx);
    key.ReadInt("cy", &config->cy);
    key.ReadDword("enablePerfmon", &config->enablePerfmon);
    key.ReadInt("historyLength", &config->historyLength);
    key.ReadInt("interval", &config->interval);
    key.ReadInt("format", &config->format);
    key.ReadInt("digits", &config->digits);
    key.ReadText("filename", 512, &config->filename);
    for (int i = 0; i < 6; ++i) key.ReadInt(kColumnNames[i], &config->columnWidths[i]);
    std::string counters;
    if (key.ReadText("counters", 10000, &counters)) {
        config->counters = SplitCounterPaths(counters);
    }
}

bool SaveStatsConfig(const StatsConfig& config)
{
    tKey key(kStatsSettingsKey, true);
    bool ok = key.IsOpen();
    ok = key.WriteDword("x", static_cast<std::uint32_t>(config.x)) && ok;
    ok = key.WriteDword("y", static_cast<std::uint32_t>(config.y)) && ok;
    ok = key.WriteDword("cx", static_cast<std::uint32_t>(config.cx)) && ok;
    ok = key.WriteDword("cy", static_cast<std::uint32_t>(config.cy)) && ok;
    ok = key.WriteDword("enablePerfmon", config.enablePerfmon) && ok;
    ok = key.WriteDword("historyLength", static_cast<std::uint32_t>(config.historyLength)) && ok;
    ok = key.WriteDword("interval", static_cast<std::uint32_t>(config.interval)) && ok;
    ok = key.WriteDword("format", static_cast<std::uint32_t>(config.format)) && ok;
    ok = key.WriteDword("digits", static_cast<std::uint32_t>(config.digits)) && ok;
    ok = key.WriteText("filename", config.filename.substr(0, 255)) && ok;
    for (int i = 0; i < 6; ++i) ok = key.WriteDword(kColumnNames[i], static_cast<std::uint32_t>(config.columnWidths[i])) && ok;
    std::string counters = JoinCounterPaths(config.counters);
    if (counters.size() > 9999) {
        // Only whole paths fit: cut after the last ";" within the limit.
        counters.resize(counters.rfind(';', 9998) == std::string::npos ? 0 : counters.rfind(';', 9998) + 1);
    }
    ok = key.WriteText("counters", counters) && ok;
    return ok;
}

tLocalTime LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

tScheduleSettings LoadSchedule(const tLocalTime& now)
{
    tScheduleSettings s;
    s.start = now;
    s.end = AddToLocalTime(now, -1, 2);
    tKey key(kStatsSettingsKey, false);
    std::string home;
    if (key.ReadText("AppHome", 1024, &home)) {
        s.directory = home + "Data\\ZynStats";
    } else {
        s.directory = "c:\\";
    }
    key.ReadDword("ServiceInterval", &s.intervalMs);
    key.ReadDword("ServiceIntervalUIUnits", &s.unit);
    if (s.unit < 1 || s.unit > 4) s.unit = 1;
    std::vector<std::uint8_t> bytes;
    if (key.ReadBinary("ScheduledStartTime", &bytes)) DecodeSystemTime(bytes.data(), bytes.size(), &s.start);
    if (key.ReadBinary("ScheduledEndTime", &bytes)) DecodeSystemTime(bytes.data(), bytes.size(), &s.end);
    key.ReadText("ServiceLoggingDirectory", 1024, &s.directory);
    return s;
}

void ApplySchedule(const tScheduleSettings& schedule)
{
    {
        tKey key(kStatsSettingsKey, true);
        key.WriteDword("ServiceInterval", schedule.intervalMs);
        key.WriteDword("ServiceIntervalUIUnits", schedule.unit);
        const auto start = EncodeSystemTime(schedule.start);
        const auto end = EncodeSystemTime(schedule.end);
        key.WriteBinary("ScheduledStartTime", start.data(), start.size());
        key.WriteBinary("ScheduledEndTime", end.data(), end.size());
        key.WriteText("ServiceLoggingDirectory", schedule.directory);
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        return;
    }
    const std::u16string name = Widen(kStatsServiceName);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status{};
        ControlService(service, kScheduleControl, &status);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

std::uint32_t tRegistryEnvironment::RegistryDword(const std::string& key, const std::string& value)
{
    std::uint32_t v = 0;
    tKey k(key, false);
    return k.ReadDword(value.c_str(), &v) ? v : 0;
}

void tRegistryEnvironment::FileVersion(const std::string&, std::string* version, std::string* comments)
{
    version->clear();
    comments->clear();
}

std::string OpenedFilesText()
{
    std::string text = "   #  bin pol IO context  name\r\n--------------------------------------------------------\r\n";
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        return text + " No files returned. This function requires checked ZYN build.\r\n";
    }
    WCHAR* list = nullptr;
    if (ZynGetOpenFileList(driver, TRUE, &list) && list) {
        text += Narrow(std::u16string(list));
    }
    ZynFreeOpenFileList(list);
    ZynCloseDriver(driver);
    return text;
}

std::string MachinePath(const std::string& path)
{
    return Narrow(DriveToLinuxPath(Widen(path)));
}

tPathMapper MachinePathMapper()
{
    return [](const std::string& path) { return MachinePath(path); };
}

unsigned tMachineFolderProbe::DriveType(const std::string& root)
{
    return GetDriveTypeW(Widen(root).c_str());
}

int tMachineFolderProbe::Kind(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(MachinePath(path), error);
    if (error || !std::filesystem::exists(status)) return 0;
    return std::filesystem::is_directory(status) ? 2 : 1;
}

bool tMachineFolderProbe::Create(const std::string& path)
{
    std::error_code error;
    std::filesystem::create_directories(MachinePath(path), error);
    return !error && Kind(path) == 2;
}
