// The emulated machine read from the machine root's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "emulated_machine.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace {

// Gives each test a fresh /tmp root and sets it in force; unlike the other fixtures it does not
// call EnsureRoot, and TearDown ignores removal errors.
class EmulatedMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zynhost.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
    }
    void TearDown() override
    {
        zyn::SetRootPath("");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string root_;
};

TEST_F(EmulatedMachineTest, PhysicalMemoryComesFromTheRegistryWhenStoredAsDword)
{
    struct Case {
        const char* label;
        bool store;
        zyn::RegValue value;
        ULONG expected;
    };
    // The config is preset to 1234, which must remain unless a DWORD named PhysicalMemoryMB is
    // stored; a string value or another name leaves it alone.
    const Case cases[] = {
        {"no key", false, {}, 1234},
        {"dword", true, zyn::RegValue::Dword("PhysicalMemoryMB", 8192), 8192},
        {"wrong type", true, zyn::RegValue::String("PhysicalMemoryMB", "8192"), 1234},
        {"other value only", true, zyn::RegValue::Dword("Processors", 2), 1234},
    };
    for (const Case& c : cases) {
        // Each case gets a new empty root, so an earlier case's value never leaks into the next.
        TearDown();
        SetUp();
        if (c.store) {
            ASSERT_TRUE(zyn::RegistryStore::ForRoot().SetValue(zyn::host::kEmulatedMachineKey, c.value).ok());
        }
        ZynMachineConfig config = {};
        config.PhysicalMemoryMB = 1234;
        // A missing key is not an error.
        EXPECT_EQ(zyn::host::LoadEmulatedMachine(&config), "") << c.label;
        EXPECT_EQ(config.PhysicalMemoryMB, c.expected) << c.label;
    }
}

}  // namespace
