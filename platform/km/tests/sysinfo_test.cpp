/*
 * Checks that system-information queries, version queries and CPUID report the machine configured
 * through ZynMachineConfigure and not the host. Each test builds its config from
 * ZynMachineDefaults, changes one or more fields and applies it. It then queries and restores the
 * defaults, either through the fixture's TearDown or with an explicit call at the end.
 */
#include <gtest/gtest.h>

#include "km/kernel.h"

namespace {

// Parameterized on installed memory in MB; TearDown restores the default machine so that later
// tests do not inherit a resized one.
class MachineSize : public ::testing::TestWithParam<ULONG> {
protected:
    void TearDown() override { ZynMachineConfigure(ZynMachineDefaults()); }
};

TEST_P(MachineSize, BasicInformationReportsTheEmulatedMemory)
{
    ZynMachineConfig config = ZynMachineDefaults();
    config.PhysicalMemoryMB = GetParam();
    ZynMachineConfigure(config);
    SYSTEM_BASIC_INFORMATION basic;
    ULONG length = 0;
    ASSERT_EQ(ZwQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic), &length), STATUS_SUCCESS);
    // Pages are 4 KiB here, so 256 pages make one MB; for example 2000 MB must report 512000
    // pages, and 512000 / 256 = 2000.
    EXPECT_EQ(basic.NumberOfPhysicalPages / 256, GetParam());
    EXPECT_EQ(basic.NumberOfProcessors, KeQueryActiveProcessorCount(nullptr));

    SYSTEM_PERFORMANCE_INFORMATION performance;
    ASSERT_EQ(ZwQuerySystemInformation(SystemPerformanceInformation, &performance, sizeof(performance), nullptr),
              STATUS_SUCCESS);
    EXPECT_LE(performance.AvailablePages, basic.NumberOfPhysicalPages) << "available never exceeds installed";
}

// 2000 MB is not a power of two, so a page count rounded to a power of two would fail that case.
INSTANTIATE_TEST_SUITE_P(Machines, MachineSize, ::testing::Values(2000u, 4096u, 16384u));

TEST(SystemInformation, ShortBufferTellsTheSizeNeeded)
{
    UCHAR small[4];
    ULONG needed = 0;
    // A 4-byte buffer is too small, and the call still writes the full structure size into needed
    // so the caller can retry.
    EXPECT_EQ(ZwQuerySystemInformation(SystemBasicInformation, small, sizeof(small), &needed),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(needed, sizeof(SYSTEM_BASIC_INFORMATION));
    // Class 99 is outside the supported classes and must be rejected by class, before any length
    // check.
    EXPECT_EQ(ZwQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(99), small, sizeof(small), &needed),
              STATUS_INVALID_INFO_CLASS);
}

TEST(SystemInformation, SetAvailableAndCommittedMemoryWinOverTheRealMachine)
{
    ZynMachineConfig config = ZynMachineDefaults();
    config.PhysicalMemoryMB = 4096;
    config.AvailableMemoryMB = 1000;
    config.CommittedMemoryMB = 700;
    ZynMachineConfigure(config);
    SYSTEM_PERFORMANCE_INFORMATION performance;
    ASSERT_EQ(ZwQuerySystemInformation(SystemPerformanceInformation, &performance, sizeof(performance), nullptr),
              STATUS_SUCCESS);
    // 1000 MB is 256000 pages and 700 MB is 179200, taken from the config rather than the host.
    EXPECT_EQ(performance.AvailablePages, 1000u * 256);
    EXPECT_EQ(performance.CommittedPages, 700u * 256);
    ZynMachineConfigure(ZynMachineDefaults());
}

TEST(SystemInformation, ProcessorTimesIncludeIdleInKernelTime)
{
    ULONG count = KeQueryActiveProcessorCount(nullptr);
    std::vector<SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION> times(count);
    // One entry per active processor; the length passed is the byte size of the whole vector.
    ASSERT_EQ(ZwQuerySystemInformation(SystemProcessorPerformanceInformation, times.data(),
                                       static_cast<ULONG>(times.size() * sizeof(times[0])), nullptr),
              STATUS_SUCCESS);
    for (const auto& t : times) {
        EXPECT_GE(t.KernelTime.QuadPart, t.IdleTime.QuadPart);
    }
}

TEST(Version, ReportsTheEmulatedServerAndMaskedCpuFeatures)
{
    ULONG major = 0, minor = 0, build = 0;
    // PsGetVersion returns FALSE, meaning this is not a checked build.
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 2u);
    EXPECT_EQ(build, 3790u);
    RTL_OSVERSIONINFOEXW version{};
    ASSERT_EQ(RtlGetVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.wProductType, VER_NT_SERVER);

    ZynMachineConfig config = ZynMachineDefaults();
    config.CpuHasPae = FALSE;
    ZynMachineConfigure(config);
    ULONG registers[4];
    ZynCpuid(1, registers);
    // With CpuHasPae off, bit 6 of the fourth register of leaf 1 must read clear.
    EXPECT_EQ(registers[3] & (1u << 6), 0u);
    ZynMachineConfigure(ZynMachineDefaults());
}

}  // namespace
