/*
 * Tests the error-log path end to end: entries handed out for a driver or one of its devices,
 * filled by the test, and written to the event log, which the test then reads back. Each test runs
 * under its own temporary machine root, so Events() sees only the entries that test wrote. The
 * tests also check that allocation refuses faults, bad sizes and a null object, that string
 * reading stays inside the entry, and how a driver's name is trimmed to fit a buffer. TearDown
 * undoes SetUp in reverse order and clears any armed pool faults.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "km/kernel.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"

namespace {

// A machine root of its own and a driver \Driver\ZynCache with one device.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/zyn-errlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(ZynIoCreateDriver(u"ZynCache", &driver_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // SetUp can stop at a failed ASSERT before these are set, so each one is checked. The
        // device is deleted before its driver is unloaded.
        if (device_ != nullptr) {
            IoDeleteDevice(device_);
        }
        if (driver_ != nullptr) {
            ZynIoUnloadDriver(driver_);
        }
        // The root is reset before its directory is removed.
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
        // Clears faults armed by ZynPoolFailNth, so a test that fails early cannot make a later
        // test's allocations fail.
        ZynPoolClearFaults();
    }

    std::vector<zyn::EventRecord> Events() const
    {
        std::vector<zyn::EventRecord> records;
        // ReadAll reports an error as a non-empty string. EXPECT is used here because ASSERT
        // cannot return from a function that returns a value.
        EXPECT_EQ(zyn::EventLog::ForRoot().ReadAll(&records), "");
        return records;
    }

    // Fills an entry's strings area from byte 40 with UTF-16 strings, each NUL-terminated.
    static void PutStrings(PIO_ERROR_LOG_PACKET packet, std::initializer_list<std::u16string_view> strings)
    {
        // No terminators are written, so each string depends on the entry arriving zeroed. For
        // "ab" then "c", the area holds a, b, NUL, c, NUL in units 0 to 4: each string advances
        // the cursor by its length plus one.
        auto* area = reinterpret_cast<char16_t*>(reinterpret_cast<UCHAR*>(packet) + 40);
        for (std::u16string_view text : strings) {
            std::memcpy(area, text.data(), text.size() * 2);
            area += text.size() + 1;
        }
        packet->NumberOfStrings = static_cast<USHORT>(strings.size());
        packet->StringOffset = 40;
    }

    std::string root_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(ErrorLogTest, AWrittenEntryReachesTheEventLogUnderTheDriversName)
{
    // A snapshot of the tag's count, so the test can check that writing the entry gave its
    // allocation back.
    const auto before = ZynPoolQueryTag(ZYN_ERROR_LOG_TAG);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, ERROR_LOG_MAXIMUM_SIZE));
    ASSERT_NE(packet, nullptr);
    const auto* bytes = reinterpret_cast<const UCHAR*>(packet);
    for (ULONG i = 0; i < ERROR_LOG_MAXIMUM_SIZE; ++i) {
        ASSERT_EQ(bytes[i], 0) << "entries are zeroed, byte " << i;
    }
    // The entry must start on an 8-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(packet) % 8, 0u);
    packet->ErrorCode = static_cast<NTSTATUS>(0xC0070059);
    packet->UniqueErrorValue = 17;
    PutStrings(packet, {u"PolicyNoIntermediateBufferingFlag", u"300", u"0", u"255", u"4"});
    // The bytes are copied before the write because writing frees the entry. The logged raw data
    // must equal the whole entry, header and strings together.
    std::vector<UCHAR> raw(bytes, bytes + ERROR_LOG_MAXIMUM_SIZE);
    IoWriteErrorLogEntry(packet);
    EXPECT_EQ(ZynPoolQueryTag(ZYN_ERROR_LOG_TAG).Allocations, before.Allocations) << "writing frees the entry";

    // A device's entry of 48 bytes, with no strings. Its code has the informational severity bits
    // (0x4 in the top nibble), while the first entry's 0xC is an error; the event type follows
    // from that.
    packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device_, 48));
    ASSERT_NE(packet, nullptr);
    packet->ErrorCode = static_cast<NTSTATUS>(0x40070052);
    IoWriteErrorLogEntry(packet);

    const std::vector<zyn::EventRecord> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, "ZynCache");
    EXPECT_EQ(events[0].code, 0xC0070059u);
    EXPECT_EQ(events[0].uniqueValue, 17u);
    EXPECT_EQ(events[0].type, zyn::kEventError);
    EXPECT_TRUE(events[0].fromDriver);
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"}));
    EXPECT_EQ(events[0].rawData, raw);
    EXPECT_LE(std::chrono::system_clock::now() - events[0].time, std::chrono::minutes(1));
    EXPECT_EQ(events[1].source, "ZynCache") << "a device's entries carry its driver's name";
    EXPECT_EQ(events[1].type, zyn::kEventInformation);
    EXPECT_TRUE(events[1].strings.empty());
    EXPECT_EQ(events[1].rawData.size(), 48u);
}

TEST_F(ErrorLogTest, NoEntryIsHandedOutWhenNoneIsAvailableOrTheSizeIsWrong)
{
    const auto before = ZynPoolQueryTag(ZYN_ERROR_LOG_TAG);
    // Only the next allocation under this tag fails. The call at 109 succeeding shows the fault
    // was used up by the call at 105.
    ZynPoolFailNth(ZYN_ERROR_LOG_TAG, 1);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver_, 152), nullptr);
    // Sizes above the maximum, or below 40 bytes where the strings area begins, are refused, and
    // so is a null object.
    EXPECT_EQ(IoAllocateErrorLogEntry(driver_, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver_, 39), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 152), nullptr);
    PVOID entry = IoAllocateErrorLogEntry(driver_, 152);
    ASSERT_NE(entry, nullptr);
    IoFreeErrorLogEntry(entry);
    EXPECT_EQ(ZynPoolQueryTag(ZYN_ERROR_LOG_TAG).Allocations, before.Allocations);
    // Freeing an entry without writing it logs nothing.
    EXPECT_TRUE(Events().empty());
}

struct StringsCase {
    const char* name;
    USHORT count;
    USHORT offset;
    bool unterminated;  // the last string runs to the end of the entry
    std::vector<std::string> expected;
};

TEST_F(ErrorLogTest, StringsAreNeverReadPastTheEntry)
{
    // The entry is 56 bytes, so 8 units of strings: "ab\0c\0" uses 5 and the 3 zeroed units left
    // give the three empty strings. An offset of 200 lies past the entry and yields no strings. In
    // the unterminated case, "zzzzz" fills units 3 to 7 and reading stops at the end of the entry.
    const StringsCase cases[] = {
        {"more strings claimed than present", 5, 40, false, {"ab", "c", "", "", ""}},
        {"offset past the entry", 2, 200, false, {}},
        {"last string unterminated", 2, 40, true, {"ab", "zzzzz"}},
    };
    for (const StringsCase& c : cases) {
        constexpr UCHAR kSize = 56;  // 16 bytes of strings: 8 UTF-16 units
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, kSize));
        ASSERT_NE(packet, nullptr);
        PutStrings(packet, {u"ab", u"c"});
        if (c.unterminated) {
            // Byte 46 is 40 plus 3 units, where "c" starts. The five z's overwrite "c", its NUL
            // and the zero padding.
            auto* units = reinterpret_cast<char16_t*>(reinterpret_cast<UCHAR*>(packet) + 46);
            for (int i = 0; i < 5; ++i) {
                units[i] = u'z';
            }
        }
        packet->NumberOfStrings = c.count;
        packet->StringOffset = c.offset;
        IoWriteErrorLogEntry(packet);
        const std::vector<zyn::EventRecord> events = Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().strings, c.expected) << c.name;
    }
}

struct NameCase {
    const char16_t* driverName;
    size_t bufferSize;
    const char* expected;
};

TEST_F(ErrorLogTest, DriverNamesLoseTheirPrefixAndFitTheBuffer)
{
    const NameCase cases[] = {
        {u"\\Driver\\ZynCache", 64, "ZynCache"},
        {u"ZynCache", 64, "ZynCache"},
        {u"\\FileSystem\\ZynFsf", 64, "\\FileSystem\\ZynFsf"},
        {u"\\Driver\\ZynCache", 4, "Zyn"},
        {u"\\Driver\\", 64, ""},
    };
    // Only Type and DriverName are filled in on this stack object. Each case re-points DriverName
    // at the case's literal.
    DRIVER_OBJECT driver = {};
    driver.Type = IO_TYPE_DRIVER;
    for (const NameCase& c : cases) {
        RtlInitUnicodeString(&driver.DriverName, c.driverName);
        char buffer[64];
        // Filling the buffer with X means a missing terminator would show up as a mismatch in
        // EXPECT_STREQ.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_STREQ(ZynIoObjectDriverName(&driver, buffer, c.bufferSize), c.expected);
    }
    char buffer[16] = "junk";
    // Given a device, the result is the name of the device's driver. Given null, the result is an
    // empty string; the buffer still holds "junk" beforehand, so the result has to be written.
    EXPECT_STREQ(ZynIoObjectDriverName(device_, buffer, sizeof buffer), "ZynCache");
    EXPECT_STREQ(ZynIoObjectDriverName(nullptr, buffer, sizeof buffer), "");
}

}  // namespace
