// The monitor's machine services over the Win32 layer and the client library.
#include "gui/monitorsystem.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "ZynIfc.h"
#include "settings/statssettings.h"
#include "um/drives.h"
#include "um/winsvc.h"

// Decodes UTF-8 by its lead byte: 0xF0 and up takes three continuation bytes, 0xE0 two and 0xC0
// one, and any other byte is taken as its own code point. For example "é", the bytes 0xC3 0xA9,
// gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9. A sequence cut short by the end of the text
// keeps the bits read so far.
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
        // Only the low six bits of each continuation byte are used, and they are not checked for
        // the 10xxxxxx form.
        for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // Code points above the BMP become a surrogate pair. For example U+1F600 leaves 0xF600,
        // giving a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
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

// Encodes UTF-16 as UTF-8 and is the reverse of Widen: 1 to 4 bytes per code point, chosen by the
// thresholds 0x80, 0x800 and 0x10000.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate takes the next unit as its low half, so 0xD83D 0xDE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the very end is written alone as
        // three bytes.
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

tLocalTime LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm counts years from 1900 and months from 0, so both are shifted to calendar values. time()
    // has only second resolution, so milliseconds is always 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

namespace {

tLocalTime FromStored(const tScheduleTime& t)
{
    return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds};
}

tScheduleTime ToStored(const tLocalTime& t)
{
    // The stored form is whatever bytes EncodeSystemTime produces, copied field for field into
    // tScheduleTime, so the two layouts have to agree in size and order.
    const auto bytes = EncodeSystemTime(t);
    tScheduleTime stored;
    std::memcpy(&stored, bytes.data(), sizeof(stored));
    return stored;
}

std::time_t ToTimeT(const tLocalTime& t)
{
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Setting tm_isdst to -1 lets mktime decide whether daylight saving applies to that local time
    // instead of assuming one.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

tScheduleSettings LoadSchedule(const tLocalTime& now)
{
    // The current time goes in as time_t so the loader can fill in defaults for missing values
    // relative to now.
    const tLogSchedule stored = LoadLogSchedule(ToTimeT(now));
    tScheduleSettings s;
    s.intervalMs = stored.intervalMs;
    // A unit outside 1..4 falls back to 1, so the scheduling window never sees a unit it cannot
    // show.
    s.unit = stored.intervalUnits >= 1 && stored.intervalUnits <= 4 ? stored.intervalUnits : 1;
    s.start = FromStored(stored.start);
    s.end = FromStored(stored.end);
    s.directory = stored.directory;
    return s;
}

void ApplySchedule(const tScheduleSettings& schedule)
{
    tLogSchedule stored;
    stored.intervalMs = schedule.intervalMs;
    stored.intervalUnits = schedule.unit;
    stored.start = ToStored(schedule.start);
    stored.end = ToStored(schedule.end);
    stored.directory = schedule.directory;
    // The values are saved before the service is told, so that when the control makes it reread
    // its schedule it finds the new ones. Every failure after the save returns quietly, which
    // leaves the settings written but the service not told.
    SaveLogSchedule(stored);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        return;
    }
    const std::u16string name = Widen(kStatsServiceName);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status{};
        // The result of ControlService is ignored, so a service that is stopped or refuses the
        // control is not reported.
        ControlService(service, kScheduleControl, &status);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

std::string OpenedFilesText()
{
    std::string text = "   #  bin pol IO context  name\r\n--------------------------------------------------------\r\n";
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        // When the driver cannot be opened, the caller still gets the column header followed by
        // the no-driver message.
        return text + " No files returned. This function requires checked ZYN build.\r\n";
    }
    WCHAR* list = nullptr;
    if (ZynGetOpenFileList(driver, TRUE, &list) && list) {
        text += Narrow(std::u16string(list));
    }
    // The list is freed whether or not the query succeeded, so the free call can receive a null
    // pointer.
    ZynFreeOpenFileList(list);
    ZynCloseDriver(driver);
    return text;
}

std::string MachinePath(const std::string& path)
{
    // The path goes UTF-8 to UTF-16 for the drive table lookup and then back to UTF-8.
    return Narrow(DriveToLinuxPath(Widen(path)));
}

unsigned tMachineFolderProbe::DriveType(const std::string& root)
{
    return GetDriveTypeW(Widen(root).c_str());
}

// Returns 0 when the path is missing or cannot be queried, 1 for a file and 2 for a directory. The
// path is mapped to its local form first.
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
    // Success is judged by a directory existing afterwards, so a folder that already exists counts
    // as created and a file of that name counts as failure.
    return !error && Kind(path) == 2;
}
