// Shared test fixture of the driver frame: a fresh machine root per test, an emulated machine
// of a chosen size, a driver object for events, and helpers over the registry and event log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/globals.h"
#include "frame/parameters.h"
#include "km/io.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"
#include "zyn/text.h"

// One expected event: its code and insertion strings.
struct ExpectedEvent {
    std::uint32_t code;
    std::vector<std::string> strings;
};

inline std::ostream& operator<<(std::ostream& out, const ExpectedEvent& event)
{
    out << std::hex << "0x" << event.code << std::dec << " {";
    for (const std::string& s : event.strings) {
        out << '"' << s << "\" ";
    }
    return out << '}';
}

inline bool operator==(const ExpectedEvent& a, const ExpectedEvent& b)
{
    return a.code == b.code && a.strings == b.strings;
}

class FrameFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zynframe.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);

        savedMachine_ = ZynMachine();
        ASSERT_EQ(ZynIoCreateDriver(u"ZynCache", &driver_), STATUS_SUCCESS);
        ZynDriverObject = driver_;
        ZynResetRecords();
    }

    void TearDown() override
    {
        ZynMachineConfigure(savedMachine_);
        ZynDriverObject = nullptr;
        if (driver_ != nullptr) {
            ZynIoUnloadDriver(driver_);
            driver_ = nullptr;
        }
        zyn::SetRootPath("");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Sets the emulated machine's installed memory.
    void SetMachineMB(ULONG megabytes)
    {
        ZynMachineConfig config = ZynMachine();
        config.PhysicalMemoryMB = megabytes;
        ZynMachineConfigure(config);
    }

    // Writes a REG_DWORD under the parameter key.
    void SetDword(const std::string& name, ULONG value)
    {
        std::u16string wide = zyn::Utf8ToUtf16(name);
        ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ZYN_PARAMETERS_KEY, wide.c_str(),
                                                     REG_DWORD, &value, sizeof(value))));
    }

    // Writes a REG_SZ under the parameter key.
    void SetString(const std::string& name, const std::string& text)
    {
        std::u16string wide = zyn::Utf8ToUtf16(name);
        std::u16string data = zyn::Utf8ToUtf16(text);
        ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ZYN_PARAMETERS_KEY, wide.c_str(),
                                                     REG_SZ, data.data(),
                                                     static_cast<ULONG>((data.size() + 1) * sizeof(char16_t)))));
    }

    // The whole event log of the root.
    std::vector<zyn::EventRecord> Records()
    {
        std::vector<zyn::EventRecord> records;
        std::string error = zyn::EventLog::ForRoot().ReadAll(&records);
        EXPECT_EQ(error, "");
        return records;
    }

    // The event log as codes and strings.
    std::vector<ExpectedEvent> Events()
    {
        std::vector<ExpectedEvent> events;
        for (const zyn::EventRecord& record : Records()) {
            events.push_back({record.code, record.strings});
        }
        return events;
    }

    std::string root_;
    PDRIVER_OBJECT driver_ = nullptr;
    ZynMachineConfig savedMachine_ = {};
};
