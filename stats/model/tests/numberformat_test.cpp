// Engineering notation and the numbers items format themselves.
#include "model/numberformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One table row: the input, the digits asked for, and the exact text FormatEngineering must
// return, with the prefix character last (a blank when no prefix applies).
struct EngCase {
    double x;
    int digits;
    const char* text;
};

class EngineeringNotation : public testing::TestWithParam<EngCase> {};

// Each row runs as its own test, and the streamed x and digits name the row that failed.
TEST_P(EngineeringNotation, FormatsWithPrefix)
{
    const EngCase& c = GetParam();
    EXPECT_EQ(FormatEngineering(c.x, c.digits), c.text) << c.x << " digits " << c.digits;
}

// Rows are scaled by powers of 1000 to a prefix. For example, 4096 * 1024 * 1024 = 4294967296
// becomes 4.294967296 with prefix G, and three digits print 4.295G.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineeringNotation,
    testing::Values(EngCase{1500, 3, "1.500k"}, EngCase{0.5, 3, "500.000m"},
                    EngCase{0, 3, "0.000 "},             // blank prefix
                    EngCase{1e-30, 3, "0.000 "},         // below 1e-24 counts as zero
                    EngCase{1e27, 3, "1000.000Y"},       // clamps at the top prefix
                    EngCase{1e-24, 3, "1.000y"},         // clamps at the bottom prefix
                    EngCase{999, 3, "999.000 "}, EngCase{1000, 3, "1.000k"},
                    EngCase{-1500, 3, "-1.500k"}, EngCase{2.5e9, 2, "2.50G"},
                    EngCase{2.5e9, 1, "2.5G"}, EngCase{2.5e9, 0, "2G"},   // %.0f rounds to even
                    EngCase{1234567, 7, "1.235M"},       // digits above 3 print 3
                    EngCase{0.01, 3, "10.000m"},
                    EngCase{4096.0 * 1024 * 1024, 3, "4.295G"}));

// Only the last character of the NaN text is checked, and it must be the blank prefix; infinity
// keeps the top prefix, giving "infY".
TEST(EngineeringNotationLimits, InfinityAndNaNDoNotOverflowThePrefix)
{
    EXPECT_EQ(FormatEngineering(std::numeric_limits<double>::infinity(), 3), "infY");
    const std::string nan = FormatEngineering(std::nan(""), 3);
    EXPECT_EQ(nan.back(), ' ');
}

// Plain mode pads to seven columns but never cuts a longer text: "1.000" gains two spaces, while
// "12345.678" stays nine characters. Plain mode also prints three decimals whatever digits asks,
// as the -2.5 row with digits 0 shows.
TEST(ItemNumber, PlainIsLeftJustifiedToSevenColumns)
{
    EXPECT_EQ(FormatItemNumber(1.0, kFormatPlain, 3), "1.000  ");
    EXPECT_EQ(FormatItemNumber(-2.5, kFormatPlain, 0), "-2.500 ");
    EXPECT_EQ(FormatItemNumber(12345.678, kFormatPlain, 3), "12345.678");
    EXPECT_EQ(FormatItemNumber(1500, kFormatEngineering, 1), "1.5k");
}

}  // namespace
