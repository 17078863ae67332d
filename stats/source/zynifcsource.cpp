// The live dataset's sources over the client library and the Win32 layer.
#include "source/zynifcsource.h"

#include "ZynIfc.h"
#include "um/drives.h"
#include "um/winreg.h"
#include "zyn/text.h"

namespace {

// Opens the driver, reads one record into *record (zeroed first) and closes the driver.
template <class Record>
bool ReadRecord(BOOL (*read)(HANDLE, void*, DWORD), Record* record)
{
    *record = {};
    // The driver is opened for every read and closed before returning. When it cannot be opened,
    // the record is already zeroed.
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        return false;
    }
    const BOOL ok = read(driver, record, sizeof(Record));
    ZynCloseDriver(driver);
    // A failed read may have left part of a record behind, so it is zeroed again; callers see all
    // zeros whenever the result is false.
    if (!ok) {
        *record = {};
    }
    return ok != FALSE;
}

}  // namespace

bool tZynIfcSource::ReadStatistics(StatisticsRecord* record)
{
    return ReadRecord(ZynGetStatistics, record);
}

bool tZynIfcSource::ReadParameters(ParametersRecord* record)
{
    return ReadRecord(ZynGetParameters, record);
}

std::uint32_t tMachineParameterEnvironment::RegistryDword(const std::string& key, const std::string& value)
{
    HKEY handle = nullptr;
    const std::u16string keyName = zyn::Utf8ToUtf16(key);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return 0;
    }
    const std::u16string valueName = zyn::Utf8ToUtf16(value);
    DWORD type = 0;
    DWORD data = 0;
    // The buffer holds four bytes, so a larger value fails the query and gives 0.
    DWORD size = sizeof(data);
    const LSTATUS status =
        RegQueryValueExW(handle, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(handle);
    // Every failure, wrong type or other size gives 0, which cannot be told apart from a stored 0.
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(data) ? data : 0;
}

void tMachineParameterEnvironment::FileVersion(const std::string&, std::string* version, std::string* comments)
{
    version->clear();
    comments->clear();
}

tPathMapper MakeDrivePathMapper()
{
    // DriveToLinuxPath works on UTF-16, so the path goes through UTF-16 and back.
    return [](const std::string& path) { return zyn::Utf16ToUtf8(DriveToLinuxPath(zyn::Utf8ToUtf16(path))); };
}
