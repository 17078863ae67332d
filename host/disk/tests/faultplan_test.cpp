// The text form of a fault plan: what each item sets, and the items refused with their reason.
#include "disk/faultplan.h"

#include <gtest/gtest.h>

namespace zyn::disk {
namespace {

TEST(FaultPlanText, ItemsSetTheirParts)
{
    FaultPlan plan;
    // One text sets every kind of item. Sizes take k, m and g suffixes as powers of 1024, and
    // offsets may be hex with 0x. End is Begin plus LENGTH: 4096+4k gives 4096..8192, and
    // 0x100000+1m gives 0x100000..0x200000. fail=1g+512 adds the range 2^30..2^30+512 to both
    // ReadFail and WriteFail, after the range named by read-fail or write-fail, so each list holds
    // two entries in text order.
    ASSERT_EQ(ParseFaultPlan("read-fail=4096+4k,write-fail=0x100000+1m,fail=1g+512,flush-fail,read-fail-rate=0.25,"
                             "write-fail-rate=1,flush-fail-rate=0,seed=7,delay-ms=2,reorder=8,while-file=/tmp/x",
                             &plan),
              "");
    ASSERT_EQ(plan.ReadFail.size(), 2u);
    EXPECT_EQ(plan.ReadFail[0].Begin, 4096u);
    EXPECT_EQ(plan.ReadFail[0].End, 8192u);
    EXPECT_EQ(plan.ReadFail[1].Begin, 1ull << 30);
    EXPECT_EQ(plan.ReadFail[1].End, (1ull << 30) + 512);
    ASSERT_EQ(plan.WriteFail.size(), 2u);
    EXPECT_EQ(plan.WriteFail[0].Begin, 0x100000u);
    EXPECT_EQ(plan.WriteFail[0].End, 0x200000u);
    EXPECT_EQ(plan.WriteFail[1].Begin, 1ull << 30);
    EXPECT_TRUE(plan.FlushFail);
    // Rates compare exactly, so 0.25, 1 and 0 must each parse to the same double as the literal.
    EXPECT_EQ(plan.ReadFailRate, 0.25);
    EXPECT_EQ(plan.WriteFailRate, 1.0);
    EXPECT_EQ(plan.FlushFailRate, 0.0);
    EXPECT_EQ(plan.Seed, 7u);
    EXPECT_EQ(plan.DelayMs, 2u);
    EXPECT_EQ(plan.Reorder, 8u);
    EXPECT_EQ(plan.WhileFile, "/tmp/x");
}

TEST(FaultPlanText, DefaultsAndLimits)
{
    struct Case {
        const char* Text;
        std::uint32_t Delay;
        std::uint32_t Reorder;
        std::uint64_t Seed;
    };
    // Items left out keep their defaults: delay and reorder 0 and seed 1. 10000 ms and a group of
    // 1024 are the largest accepted values, and a seed may use the full 64-bit range, 0 included.
    const Case cases[] = {
        {"delay-ms=0", 0, 0, 1},
        {"delay-ms=10000", 10000, 0, 1},
        {"reorder=1024,seed=0", 0, 1024, 0},
        {"seed=18446744073709551615", 0, 0, ~0ull},
        {"delay-ms=1,delay-ms=3", 3, 0, 1},  // the last one counts
    };
    for (const Case& c : cases) {
        FaultPlan plan;
        EXPECT_EQ(ParseFaultPlan(c.Text, &plan), "") << c.Text;
        EXPECT_EQ(plan.DelayMs, c.Delay) << c.Text;
        EXPECT_EQ(plan.Reorder, c.Reorder) << c.Text;
        EXPECT_EQ(plan.Seed, c.Seed) << c.Text;
        // None of these texts names a failure item, so no range and no flush failure may appear as
        // a side effect.
        EXPECT_TRUE(plan.ReadFail.empty() && plan.WriteFail.empty() && !plan.FlushFail) << c.Text;
    }
}

TEST(FaultPlanText, BadItemsAreNamed)
{
    struct Case {
        const char* Text;
        const char* Error;
    };
    // Every error for an OFFSET+LENGTH item ends with this same explanation after the quoted item.
    const char* range = ": not OFFSET+LENGTH (bytes, with an optional k, m or g; LENGTH not 0)";
    // A leading or trailing comma makes an empty item, and its error quotes the whole list rather
    // than the item. Offsets whose value does not fit in 64 bits are refused:
    // 18446744073709551615+1 overflows when LENGTH is added, and 20000000000g overflows when
    // scaled. A bare 0x with no digits is refused too. An unknown item is named alone, and the
    // match is case-sensitive, so Delay-ms is not delay-ms.
    const Case cases[] = {
        {"", "an empty fault list"},
        {"seed=1,", "an empty item in the fault list 'seed=1,'"},
        {",seed=1", "an empty item in the fault list ',seed=1'"},
        {"read-fail=4096", "'read-fail=4096'"},
        {"read-fail=4096+0", "'read-fail=4096+0'"},
        {"write-fail=+4096", "'write-fail=+4096'"},
        {"write-fail=1+-1", "'write-fail=1+-1'"},
        {"fail=1+ 2", "'fail=1+ 2'"},
        {"fail=1x+2", "'fail=1x+2'"},
        {"fail=0x+2", "'fail=0x+2'"},
        {"fail=k+2", "'fail=k+2'"},
        {"fail=18446744073709551615+1", "'fail=18446744073709551615+1'"},
        {"fail=20000000000g+1", "'fail=20000000000g+1'"},
        {"read-fail", "'read-fail'"},
        {"flush-fail=1", "'flush-fail=1': flush-fail takes no value"},
        {"read-fail-rate=1.5", "'read-fail-rate=1.5': not a probability from 0 to 1"},
        {"write-fail-rate=-0.1", "'write-fail-rate=-0.1': not a probability from 0 to 1"},
        {"flush-fail-rate=nan", "'flush-fail-rate=nan': not a probability from 0 to 1"},
        {"read-fail-rate=", "'read-fail-rate=': not a probability from 0 to 1"},
        {"read-fail-rate=0.1%", "'read-fail-rate=0.1%': not a probability from 0 to 1"},
        {"seed=-1", "'seed=-1': not a whole number"},
        {"seed=18446744073709551616", "'seed=18446744073709551616': not a whole number"},
        {"delay-ms=10001", "'delay-ms=10001': not a number of milliseconds from 0 to 10000"},
        {"delay-ms=2ms", "'delay-ms=2ms': not a number of milliseconds from 0 to 10000"},
        {"reorder=1025", "'reorder=1025': not a group size from 0 to 1024"},
        {"while-file=rel/path", "'while-file=rel/path': not an absolute path"},
        {"while-file=", "'while-file=': not an absolute path"},
        {"seed=1,Delay-ms=2", "'Delay-ms=2': unknown item"},
    };
    for (const Case& c : cases) {
        FaultPlan plan;
        const std::string error = ParseFaultPlan(c.Text, &plan);
        // rfind with position 0 finds a match only at the start, so each case gives the beginning
        // of the message and any reason after it may differ.
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Text << " -> " << error;
        const std::string text = c.Text;
        // This picks out the range cases (read-fail=, write-fail=, fail=) by dropping the rate and
        // flush items. Their whole message is checked, including the shared range explanation. A
        // bare read-fail has no fail= and is checked by prefix only.
        if (text.find("fail=") != std::string::npos && text.find("rate") == std::string::npos &&
            text.find("flush") == std::string::npos) {
            EXPECT_EQ(error, std::string(c.Error) + range) << c.Text;
        }
    }
}

}  // namespace
}  // namespace zyn::disk
