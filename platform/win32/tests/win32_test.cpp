/*
 * Tests the Win32 layer, with a fresh temporary machine root for each fixture test: device I/O
 * over the control socket, status translation, drive letters, full path names, files, language,
 * system texts, registry and the event log. TempRoot points the root at a new directory and
 * creates its layout. DeviceControl adds a listener on the control socket path for the name
 * ZynTest and serves one connection on a thread. That thread stores each request in received_,
 * which the test reads only after joining it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "um/drives.h"
#include "um/windows.h"
#include "zyn/controlwire.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace {

// A fresh machine root for each test.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-win32-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

// Serves one connection of the control socket with a fixed answer per request.
class DeviceControl : public TempRoot {
protected:
    // Called before CreateFileW, so the socket is already bound and listening when the device is
    // opened.
    void Serve(zyn::ControlAnswer answer, int requests)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = zyn::ControlSocketPath("ZynTest");
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        // Handles up to the given number of requests, in order, on the single accepted connection;
        // it stops early if a read fails, for example when the client has closed the handle.
        server_ = std::thread([this, answer, requests] {
            int fd = accept(listener_, nullptr, nullptr);
            for (int i = 0; i < requests; ++i) {
                zyn::ControlRequest request;
                if (!zyn::ReadRequest(fd, request)) {
                    break;
                }
                received_ = request;
                zyn::ControlAnswer reply = answer;
                // The answer is cut to the caller's output length, as a driver cannot fill more
                // than the buffer it was given; a 3-byte answer to a 16-byte buffer passes whole.
                if (reply.output.size() > request.outputLength) {
                    reply.output.resize(request.outputLength);
                }
                zyn::WriteAnswer(fd, reply);
            }
            close(fd);
        });
    }
    // Joins the server thread first if the test has not already done so, then closes the listener,
    // and finally removes the root through the base class.
    void TearDown() override
    {
        if (server_.joinable()) {
            server_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
        TempRoot::TearDown();
    }
    int listener_ = -1;
    std::thread server_;
    zyn::ControlRequest received_;
};

TEST_F(DeviceControl, SendsTheRequestAndCopiesTheAnswer)
{
    // The answer carries status 0, information 3 and three output bytes; the information becomes
    // the returned byte count.
    Serve({0, 3, {7, 8, 9}}, 1);
    HANDLE device = CreateFileW(u"\\\\.\\ZynTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::uint8_t input[5] = {1, 2, 3, 4, 5};
    std::uint8_t output[16] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 0xD9170050, input, sizeof(input), output, sizeof(output), &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(output[0], 7);
    EXPECT_EQ(output[2], 9);
    EXPECT_TRUE(CloseHandle(device));
    // Joined here so that received_ is fully written before it is checked.
    server_.join();
    EXPECT_EQ(received_.code, 0xD9170050u);
    EXPECT_EQ(received_.input.size(), 5u);
    EXPECT_EQ(received_.outputLength, 16u);
}

TEST_F(DeviceControl, AFailedStatusBecomesTheLastError)
{
    // The status 0xC0000023 maps to ERROR_INSUFFICIENT_BUFFER, and the information value 52 must
    // still reach returned even though the call fails.
    Serve({static_cast<std::int32_t>(0xC0000023), 52, {}}, 1);
    HANDLE device = CreateFileW(u"\\\\.\\ZynTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    std::uint8_t output[4];
    EXPECT_FALSE(DeviceIoControl(device, 0xD9170040, nullptr, 0, output, sizeof(output), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 52u) << "the information field still tells the size needed";
    CloseHandle(device);
}

TEST_F(TempRoot, AnAbsentDeviceCannotBeOpened)
{
    // Nothing listens for this name, so the open fails as file not found.
    EXPECT_EQ(CreateFileW(u"\\\\.\\ZynCache", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Closing INVALID_HANDLE_VALUE must fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(StatusTranslation, MatchesTheSystem)
{
    struct Case {
        std::uint32_t status;
        DWORD error;
    };
    // Checks a sample of the table plus an unlisted status, 0xC0FFEE00, which must fall through to
    // the default.
    for (Case c : {Case{0x00000000, ERROR_SUCCESS}, Case{0xC000000D, ERROR_INVALID_PARAMETER},
                   Case{0xC0000023, ERROR_INSUFFICIENT_BUFFER}, Case{0xC0000010, ERROR_INVALID_FUNCTION},
                   Case{0xC0000001, ERROR_GEN_FAILURE}, Case{0xC0000184, ERROR_BAD_COMMAND},
                   Case{0x80000005, ERROR_MORE_DATA}, Case{0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
                   Case{0xC0FFEE00, ERROR_MR_MID_NOT_FOUND}}) {
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS_CODE>(c.status)), c.error) << std::hex << c.status;
    }
}

TEST_F(TempRoot, DrivePathsFollowTheVolumeTable)
{
    // With no volume table, only C: exists and it maps to /, so GetLogicalDrives has bit 2 alone
    // set, which is 4.
    EXPECT_EQ(DriveToLinuxPath(u"C:\\srv\\vm1.img"), u"/srv/vm1.img") << "C: is / by default";
    EXPECT_EQ(LinuxToDrivePath("/srv/vm1.img"), u"C:\\srv\\vm1.img");
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);

    zyn::RegistryStore store = zyn::RegistryStore::ForRoot();
    // Each drive letter is a subkey of this key, with a Directory value and, optionally, a
    // FileSystem value.
    const char* key = "HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine\\Volumes\\";
    ASSERT_TRUE(store.SetValue(std::string(key) + "C", zyn::RegValue::String("Directory", "/")));
    ASSERT_TRUE(store.SetValue(std::string(key) + "D", zyn::RegValue::String("Directory", "/srv/data")));
    ASSERT_TRUE(store.SetValue(std::string(key) + "E", zyn::RegValue::String("Directory", "/mnt/usb")));
    ASSERT_TRUE(store.SetValue(std::string(key) + "E", zyn::RegValue::String("FileSystem", "FAT32")));
    // Drive letters match regardless of case: d: resolves through the D: entry.
    EXPECT_EQ(DriveToLinuxPath(u"d:\\vm\\disk.img"), u"/srv/data/vm/disk.img");
    // The path matches both C: at / and D: at /srv/data; the longer directory wins, which gives
    // D:.
    EXPECT_EQ(LinuxToDrivePath("/srv/data/vm/disk.img"), u"D:\\vm\\disk.img") << "the longest volume wins";
    // /srv/database starts with /srv/data but does not continue with a separator there, so it
    // stays under C:.
    EXPECT_EQ(LinuxToDrivePath("/srv/database"), u"C:\\srv\\database") << "a prefix must end at a separator";
    // Bits 2, 3 and 4 stand for C:, D: and E:, which gives 0x1C.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));

    char fileSystem[16];
    ASSERT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem)));
    EXPECT_STREQ(fileSystem, "FAT32");
    ASSERT_TRUE(GetVolumeInformationA("D:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem)));
    // D: has no FileSystem value and reports NTFS. Q: has no entry, so the query fails and its
    // drive type is DRIVE_NO_ROOT_DIR.
    EXPECT_STREQ(fileSystem, "NTFS");
    EXPECT_FALSE(GetVolumeInformationA("Q:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem)));
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(TempRoot, FullPathNamesResolveDotsAndTheCurrentDirectory)
{
    WCHAR buffer[260];
    // . and .. parts are removed from the text: srv\.\a\.. collapses to srv.
    ASSERT_GT(GetFullPathNameW(u"C:\\srv\\.\\a\\..\\vm1.img", 260, buffer, nullptr), 0u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\srv\\vm1.img");
    std::string cwd = std::filesystem::current_path().string();
    // A relative name is resolved against the process working directory, so the test switches to
    // the root and switches back right after the call.
    std::filesystem::current_path(root_);
    ASSERT_GT(GetFullPathNameW(u"x.lst", 260, buffer, nullptr), 0u);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::u16string(buffer), LinuxToDrivePath(root_ + "/x.lst"));
    // "C:\a" needs 4 units plus the terminator, so a 2-unit buffer gets 5 back and no path.
    EXPECT_EQ(GetFullPathNameW(u"C:\\a", 2, buffer, nullptr), 5u) << "a short buffer tells the size needed";
}

TEST_F(TempRoot, FilesReadAndWriteThroughDrivePaths)
{
    std::u16string path = LinuxToDrivePath(root_ + "/list.txt");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
    CloseHandle(file);
    // A plain file written through a drive path reports FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(file, nullptr), 5u);
    char text[8] = {};
    DWORD read = 0;
    // The buffer holds 8 bytes but the file gives only 5; text was zeroed, so it stays terminated
    // for EXPECT_STREQ.
    ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
    EXPECT_EQ(read, 5u);
    EXPECT_STREQ(text, "hello");
    CloseHandle(file);
    EXPECT_EQ(GetFileAttributesW(u"C:\\no\\such\\file"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Language, JapaneseLocaleGivesLanguage0411)
{
    // LANG is copied before it changes, because setenv can invalidate the pointer from getenv.
    // LC_ALL and LC_MESSAGES are cleared because they are checked before LANG.
    const char* saved = std::getenv("LANG");
    std::string keep = saved != nullptr ? saved : "";
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0411);
    setenv("LANG", "en_US.UTF-8", 1);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
    if (saved != nullptr) {
        setenv("LANG", keep.c_str(), 1);
    } else {
        unsetenv("LANG");
    }
}

TEST(SystemText, KnownCodesHaveTextsAndUnknownOnesFail)
{
    WCHAR buffer[256];
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 1033, buffer, 256, nullptr), 0u);
    EXPECT_EQ(std::u16string(buffer), u"Access is denied.\r\n");
    // An unknown code returns 0 and sets ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xABCDEF, 1033, buffer, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace

#include "um/winreg.h"
#include "zyn/eventlog.h"

namespace {

TEST_F(TempRoot, RegistryValuesRoundTripWithTheirTypes)
{
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vantrel Software\\ZYN\\ZynStats", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    // The root is fresh, so the key must be newly created.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD interval = 1000;
    ASSERT_EQ(RegSetValueExW(key, u"Interval", 0, REG_DWORD, reinterpret_cast<BYTE*>(&interval), 4), ERROR_SUCCESS);
    const char16_t folder[] = u"C:\\logs";
    ASSERT_EQ(RegSetValueExW(key, u"LogFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof(folder)),
              ERROR_SUCCESS);
    // A 2-byte REG_DWORD is refused, while the 4-byte one above is stored.
    EXPECT_EQ(RegSetValueExW(key, u"Bad", 0, REG_DWORD, reinterpret_cast<BYTE*>(&interval), 2), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);

    // Names match regardless of case, so the lowercase path opens the same key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\vantrel software\\zyn\\zynstats", 0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "names compare without case";
    DWORD type = 0, value = 0, size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, u"Interval", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1000u);
    BYTE small[4];
    size = sizeof(small);
    // The string is 8 units, or 16 bytes with its terminator; a 4-byte buffer gives
    // ERROR_MORE_DATA and sets size to the full 16.
    EXPECT_EQ(RegQueryValueExW(key, u"LogFolder", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof(folder));
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, small, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"Interval"), ERROR_SUCCESS);
    // Even with no data buffer and no size, a value that was deleted reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValueExW(key, u"Interval", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(TempRoot, ReportEventAppendsToTheRootsEventLog)
{
    HANDLE source = RegisterEventSourceW(nullptr, u"ZynIfc");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {u"C:\\data\\zynexclude.lst"};
    // Category 0, event code 3, no user SID, one insertion string and no raw data.
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 3, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
    std::vector<zyn::EventRecord> records;
    // ReadAll returns an empty string on success, the same rule EnsureRoot follows in SetUp.
    ASSERT_EQ(zyn::EventLog::ForRoot().ReadAll(&records), "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, "ZynIfc");
    EXPECT_EQ(records[0].code, 3u);
    EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
    // The wide insertion string comes back as a narrow std::string with the same characters.
    EXPECT_EQ(records[0].strings, std::vector<std::string>{"C:\\data\\zynexclude.lst"});
}

}  // namespace
