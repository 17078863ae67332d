// The client library tests' fixture: a fresh machine root with its volume table, the drive table
// rebuilt from it, and the fake control device.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakedriver.h"
#include "ifcinternal.h"
#include "um/winreg.h"
#include "zyn/root.h"

namespace ifctest {

// The bytes of a UTF-16 text, optionally with its NUL.
inline std::vector<std::uint8_t> Utf16Bytes(const std::u16string& text, bool nul)
{
    // Writes each unit low byte first: u"C:" with its NUL gives 43 00 3A 00 00 00.
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (nul) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

inline void AppendU32(std::vector<std::uint8_t>* bytes, std::uint32_t value)
{
    // Writes the value low byte first: 0xF4 gives F4 00 00 00, the layout the tests' records are
    // compared in.
    for (int i = 0; i < 4; ++i) {
        bytes->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

class IfcTest : public ::testing::Test {
protected:
    // The root is set and created before the volumes are written into its registry. The drive
    // table is rebuilt last, so it sees C and E as NTFS (E's file-system name is in lower case)
    // and D as FAT32.
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-ifc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        AddVolume(u"C", "/", u"NTFS");
        AddVolume(u"D", root_, u"FAT32");
        AddVolume(u"E", root_, u"ntfs");
        zynifc::BuildDriveTable();
    }
    void TearDown() override
    {
        driver_.Stop();
        // The driver is stopped before the root is cleared, because the server serves the device
        // of the root in force.
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    void AddVolume(const std::u16string& letter, const std::string& directory, const std::u16string& fileSystem)
    {
        std::u16string key = u"HARDWARE\\EmulatedMachine\\Volumes\\" + letter;
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                  nullptr),
                  ERROR_SUCCESS);
        // The directory is widened one byte per unit, so only ASCII paths come out right.
        std::u16string dir(directory.begin(), directory.end());
        SetString(handle, u"Directory", dir);
        SetString(handle, u"FileSystem", fileSystem);
        RegCloseKey(handle);
    }
    static void SetString(HKEY key, const char16_t* name, const std::u16string& value)
    {
        // The size is in bytes and includes the NUL: u"NTFS" takes (4 + 1) * 2 = 10.
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    // Starts the fake device and opens a handle to it.
    HANDLE Serve(Responder responder)
    {
        // These use EXPECT rather than ASSERT, so a failure is reported and the test goes on with
        // whatever handle came back.
        std::string error = driver_.Start(std::move(responder));
        EXPECT_EQ(error, "");
        HANDLE handle = ZynOpenDriver();
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << ZynGetLastError();
        return handle;
    }
    std::string root_;
    FakeDriver driver_;
};

}  // namespace ifctest
