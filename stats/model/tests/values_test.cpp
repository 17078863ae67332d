// Value accessors: formats of each datum type, null data, time texts.
#include "model/values.h"

#include <gtest/gtest.h>

#include "model/numberformat.h"
#include "model/statssource.h"

namespace {

// A signed -1 is widened with its sign to 64 one-bits, and plain and hexadecimal print those bits
// as unsigned, while AsDouble and engineering notation keep -1.
TEST(Values, SignedMinusOneWidensWithItsSign)
{
    const std::int32_t minusOne = -1;
    tTemplateValue<std::int32_t> value(&minusOne);
    EXPECT_TRUE(value.IsNumeric());
    EXPECT_EQ(value.Format(kFormatPlain, 0), "18446744073709551615");
    EXPECT_EQ(value.FormatHex(), "0xffffffffffffffff");
    EXPECT_EQ(value.AsDouble(), -1.0);
    EXPECT_EQ(value.Format(kFormatEngineering, 3), "-1.000 ");
}

// An unsigned 32-bit datum is widened with zeros, so 4294967295 stays itself and shows as 4.295G.
TEST(Values, UnsignedWidenWithZeros)
{
    const std::uint32_t big = 0xFFFFFFFFu;
    tTemplateValue<std::uint32_t> value(&big);
    EXPECT_EQ(value.Format(kFormatPlain, 0), "4294967295");
    EXPECT_EQ(value.FormatHex(), "0xffffffff");
    EXPECT_EQ(value.Format(kFormatEngineering, 3), "4.295G");
}

// The counter is set to 2^32 + 2, so the plain, hexadecimal and double forms are right only if
// both halves are read.
TEST(Values, CounterReadsBothHalves)
{
    Counter64 counter;
    Counter64Set(&counter, 0x100000002ull);
    tTemplateValue<Counter64> value(&counter);
    EXPECT_EQ(value.Format(kFormatPlain, 0), "4294967298");
    EXPECT_EQ(value.FormatHex(), "0x100000002");
    EXPECT_EQ(value.AsDouble(), 4294967298.0);
    const std::uint64_t top = ~0ull;
    EXPECT_EQ(tTemplateValue<std::uint64_t>(&top).Format(kFormatPlain, 0), "18446744073709551615");
}

// Plain gives three decimals, 0.667. Engineering with 2 digits scales 0.6667 by 1000 to 666.67m,
// and a double has no hexadecimal text.
TEST(Values, DoubleFormats)
{
    const double x = 2.0 / 3.0;
    tDblValue value(&x);
    EXPECT_EQ(value.Format(kFormatPlain, 3), "0.667");
    EXPECT_EQ(value.Format(kFormatEngineering, 2), "666.67m");
    EXPECT_EQ(value.FormatHex(), "");
    EXPECT_EQ(value.AsDouble(), x);
}

// A text is shown unchanged in every mode and reads as 0.0.
TEST(Values, TextIsNotNumeric)
{
    tStringValue value("12/5/2026 3:04:05 PM");
    EXPECT_FALSE(value.IsNumeric());
    EXPECT_EQ(value.Format(kFormatEngineering, 3), "12/5/2026 3:04:05 PM");
    EXPECT_EQ(value.FormatHex(), "");
    EXPECT_EQ(value.AsDouble(), 0.0);
}

// A null pointer of each datum type must answer "null" in every format and 0.0 as a double.
TEST(Values, NullDatumFormatsAsNull)
{
    std::unique_ptr<tValue> values[] = {
        MakeValue(static_cast<const Counter64*>(nullptr)),
        MakeValue(static_cast<const std::uint64_t*>(nullptr)),
        MakeValue(static_cast<const std::uint32_t*>(nullptr)),
        MakeValue(static_cast<const std::int32_t*>(nullptr)),
        MakeValue(static_cast<const double*>(nullptr)),
        MakeValue(static_cast<const char*>(nullptr)),
    };
    for (const auto& value : values) {
        EXPECT_EQ(value->Format(kFormatPlain, 0), "null");
        EXPECT_EQ(value->Format(kFormatEngineering, 3), "null");
        EXPECT_EQ(value->FormatHex(), "null");
        EXPECT_EQ(value->AsDouble(), 0.0);
    }
}

// The clone shares the datum pointer, so the change to 7 after cloning shows through it. A time
// text cannot be cloned and gives nullptr.
TEST(Values, CloneReadsTheSameDatum)
{
    std::uint32_t datum = 5;
    auto value = MakeValue(&datum);
    auto copy = value->Clone();
    datum = 7;
    EXPECT_EQ(copy->Format(kFormatPlain, 0), "7");
    EXPECT_EQ(tTimeStringValue("1:00:00", 0).Clone(), nullptr);
}

// A text, the reference time t0, and the expected seconds, which are -1 when the text is no time.
struct TimeCase {
    const char* text;
    double t0;
    double seconds;
};

class TimeText : public testing::TestWithParam<TimeCase> {};

// The seconds depend on t0, but Format returns the text unchanged.
TEST_P(TimeText, ReadsSecondsOfTheDay)
{
    const TimeCase& c = GetParam();
    tTimeStringValue value(c.text, c.t0);
    EXPECT_DOUBLE_EQ(value.AsDouble(), c.seconds) << c.text << " after " << c.t0;
    EXPECT_EQ(value.Format(kFormatPlain, 0), c.text);
    EXPECT_FALSE(value.IsNumeric());
}

// Worked row: "1:00:00" after 100000 reads 3600, and ceil((100000 - 3600) / 43200) = 3 half days
// gives 133200. A text such as "1500" matches neither pattern fully, so it keeps -1.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeText,
    testing::Values(TimeCase{"1:00:00", 46800, 46800},      // passed 1 pm: 12 hours added once
                    TimeCase{"1:00:00", 0, 3600},
                    TimeCase{"12/5/2026 3:04:05 PM", 0, 3 * 3600 + 4 * 60 + 5},
                    TimeCase{"12/5/2026 3:04:05.5 PM", 11045, 11045.5},
                    TimeCase{"1:00:00", 100000, 3600 + 3 * 43200},  // three half days
                    TimeCase{"11:59:59", 43199, 43199},     // equal is not below
                    TimeCase{"1500", 0, -1}, TimeCase{"2.5", 0, -1}, TimeCase{"abc", 0, -1},
                    TimeCase{"", 0, -1}, TimeCase{"1:1:1e300", 0, 1e300 + 3660},
                    TimeCase{"0:00:01", 1e300, 1e300}));  // a huge reference ends at once

}  // namespace

namespace {

// With false, the sample time is month/day/year on a 12-hour clock with AM or PM, where hour 0
// shows as 12 AM and hour 12 as 12 PM. With true it is zero-padded year/month/day on a 24-hour
// clock.
TEST(SampleTime, ShortFormatsReadBackAsSecondsOfTheDay)
{
    const std::string english = FormatSampleTime(2026, 12, 5, 15, 4, 5, false);
    EXPECT_EQ(english, "12/5/2026 3:04:05 PM");
    EXPECT_EQ(FormatSampleTime(2026, 1, 2, 0, 0, 9, false), "1/2/2026 12:00:09 AM");
    EXPECT_EQ(FormatSampleTime(2026, 1, 2, 12, 30, 0, false), "1/2/2026 12:30:00 PM");
    const std::string japanese = FormatSampleTime(2026, 12, 5, 15, 4, 5, true);
    EXPECT_EQ(japanese, "2026/12/05 15:04:05");
    // The 12-hour text needs its reference to pass noon; the 24-hour text does not.
    EXPECT_EQ(tTimeStringValue(english.c_str(), 43200).AsDouble(), 15 * 3600 + 245);
    // The parser stops before " PM", so the 12-hour text reads 11045 and needs one half day to
    // pass 43200, giving 54245. The 24-hour text reads hour 15 and gives 54245 directly.
    EXPECT_EQ(tTimeStringValue(japanese.c_str(), 0).AsDouble(), 15 * 3600 + 245);
}

}  // namespace
