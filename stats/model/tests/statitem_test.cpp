// Statistic items: history window, mean, derivative, min and max; file items.
#include "model/statitem.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "model/numberformat.h"

namespace {

// A live item over a double the test sets before each sample.
struct LiveItem {
    // The item holds a pointer to datum, not a copy, so each Sample changes what the next Update
    // reads.
    double datum = 0.0;
    tStatItem item{"x", MakeValue(static_cast<const double*>(&datum))};

    // Sets the datum, then takes one sample dt seconds after the previous one, using the given
    // history length.
    void Sample(double value, double dt, int historyLength)
    {
        datum = value;
        item.Update(dt, historyLength);
    }
};

// Returns the item's window, oldest point first.
std::vector<double> History(const iStatItem& item)
{
    std::vector<double> points(static_cast<size_t>(item.Count()));
    item.CopyHistory(points.data(), item.Count());
    return points;
}

// With a history of 3, four samples push 1 out, leaving 2, 4, 8; the sum is 14 and the mean is 14
// / 3 = 4.667, padded to seven columns.
TEST(StatItem, HistorySlidesAndMeanCoversTheWindow)
{
    LiveItem live;
    live.Sample(1, 1, 3);
    live.Sample(2, 1, 3);
    live.Sample(4, 1, 3);
    live.Sample(8, 1, 3);
    EXPECT_EQ(History(live.item), (std::vector<double>{2, 4, 8}));
    EXPECT_DOUBLE_EQ(live.item.Sum(), 14);
    EXPECT_EQ(live.item.MeanText(kFormatPlain, 0), "4.667  ");
    // Min and max cover every sample, also those that left the window.
    EXPECT_EQ(live.item.GetMin(), 1);
    EXPECT_EQ(live.item.GetMax(), 8);
}

// The derivative is the change over dt: (160 - 100) / 2 = 30, then (40 - 100) / 3 = -20, whose
// plain text already fills seven columns.
TEST(StatItem, DerivativeIsPerSecond)
{
    LiveItem live;
    live.Sample(100, 0, 10);
    EXPECT_EQ(live.item.Derivative(), 0);  // no point before the first
    live.Sample(160, 2, 10);
    EXPECT_DOUBLE_EQ(live.item.Derivative(), 30);
    live.Sample(100, 0, 10);               // no time passed: 0, not a division by zero
    EXPECT_EQ(live.item.Derivative(), 0);
    live.Sample(40, 3, 10);
    EXPECT_DOUBLE_EQ(live.item.Derivative(), -20);
    EXPECT_EQ(live.item.DerivativeText(kFormatPlain, 0), "-20.000");
}

// With a history of 1 the window holds only 25, yet the derivative uses the point pushed out: (25
// - 10) / 5 = 3.
TEST(StatItem, HistoryOfOneKeepsTheCurrentPointAndDerivesFromTheRemovedOne)
{
    LiveItem live;
    live.Sample(10, 1, 1);
    live.Sample(25, 5, 1);
    EXPECT_EQ(live.item.Count(), 1);
    EXPECT_EQ(live.item.MeanText(kFormatPlain, 0), "25.000 ");
    EXPECT_DOUBLE_EQ(live.item.Derivative(), 3);
}

// A history of 0 empties the window, so mean, derivative and points show "-" or 0, while Sum and
// the maximum still report the latest sample, 20.
TEST(StatItem, HistoryOfZeroKeepsNothing)
{
    LiveItem live;
    live.Sample(10, 1, 5);
    live.Sample(20, 1, 0);
    EXPECT_EQ(live.item.Count(), 0);
    EXPECT_EQ(live.item.MeanText(kFormatPlain, 0), "-");
    EXPECT_EQ(live.item.Derivative(), 0);
    EXPECT_EQ(live.item.Sum(), 20);
    EXPECT_EQ(live.item.ValueTextAt(0, kFormatPlain, 0), "-");
    EXPECT_EQ(live.item.GetMax(), 20);
}

// Shrinking the history from 5 to 2 takes effect at the next sample: after 6 arrives the window is
// 5, 6 with sum 11.
TEST(StatItem, ShorterHistoryTrimsAtTheNextSample)
{
    LiveItem live;
    for (int i = 1; i <= 5; ++i) {
        live.Sample(i, 1, 5);
    }
    live.Sample(6, 1, 2);
    EXPECT_EQ(History(live.item), (std::vector<double>{5, 6}));
    EXPECT_DOUBLE_EQ(live.item.Sum(), 11);
}

// Index 0 is the oldest point, 1500, and index 1 the newest. An index outside 0 to Count - 1 gives
// "-".
TEST(StatItem, PointsAndTexts)
{
    LiveItem live;
    live.Sample(1500, 1, 10);
    live.Sample(3000, 1, 10);
    EXPECT_EQ(live.item.ValueTextAt(0, kFormatEngineering, 1), "1.5k");
    EXPECT_EQ(live.item.ValueTextAt(1, kFormatPlain, 0), "3000.000");
    EXPECT_EQ(live.item.ValueTextAt(2, kFormatPlain, 0), "-");
    EXPECT_EQ(live.item.ValueTextAt(-1, kFormatPlain, 0), "-");
    EXPECT_EQ(live.item.ValueText(kFormatPlain, 0), "3000.000");
    EXPECT_EQ(live.item.DerivativeTextAt(1, kFormatPlain, 0), "-");
    EXPECT_EQ(live.item.MinText(kFormatEngineering, 3), "1.500k");
    EXPECT_EQ(live.item.MaxText(kFormatEngineering, 3), "3.000k");

    // CopyHistory writes only as many points as asked for and returns that count, so two[1] keeps
    // its -1.
    double two[2] = {-1, -1};
    EXPECT_EQ(live.item.CopyHistory(two, 1), 1);
    EXPECT_EQ(two[0], 1500);
    EXPECT_EQ(two[1], -1);
}

// A text accessor is not numeric, so the item is not valid, Update stores no point, every
// statistic shows "-", and min and max keep their starting values DBL_MAX and -DBL_MAX.
TEST(StatItem, TextItemTakesNoSamples)
{
    char text[] = "now";
    tStatItem item("Time", MakeValue(static_cast<const char*>(text)));
    EXPECT_FALSE(item.IsValid());
    item.Update(1, 10);
    EXPECT_EQ(item.Count(), 0);
    EXPECT_EQ(item.ValueText(kFormatPlain, 0), "now");
    for (const std::string& shown : {item.MeanText(1, 0), item.MinText(1, 0), item.MaxText(1, 0),
                                     item.DerivativeText(1, 0)}) {
        EXPECT_EQ(shown, "-");
    }
    EXPECT_EQ(item.GetMin(), DBL_MAX);
    EXPECT_EQ(item.GetMax(), -DBL_MAX);
}

// Each text is parsed to a number, and "abc" counts as 0, so the mean is (1.5 + 2 + 0 - 3) / 4 =
// 0.125. File items show no derivative and no hexadecimal.
TEST(FileStatItem, ReadsNumbersAndTimes)
{
    tFileStatItem numbers("n");
    for (const char* text : {"1.5", "2", "abc", "-3"}) {
        numbers.AddText(text);
    }
    EXPECT_EQ(History(numbers), (std::vector<double>{1.5, 2, 0, -3}));
    EXPECT_EQ(numbers.MeanText(kFormatPlain, 0), "0.125  ");
    EXPECT_EQ(numbers.GetMin(), -3);
    EXPECT_EQ(numbers.ValueText(kFormatPlain, 0), "-3.000 ");
    EXPECT_EQ(numbers.DerivativeText(kFormatPlain, 0), "-");
    EXPECT_EQ(numbers.HexText(), "-");

    // A 12-hour clock that passes 1 o'clock keeps increasing.
    tFileStatItem times("Time");
    // "12:59:58 PM" reads as 12 * 3600 + 59 * 60 + 58 = 46798. "1:00:00 PM" reads as 3600, below
    // the previous 46799, so one half day (43200) is added, giving 46800.
    for (const char* text : {"12/5/2026 12:59:58 PM", "12/5/2026 12:59:59 PM",
                             "12/5/2026 1:00:00 PM", "12/5/2026 1:00:01 PM"}) {
        times.AddText(text);
    }
    EXPECT_EQ(History(times), (std::vector<double>{46798, 46799, 46800, 46801}));
}

TEST(FileStatItem, EmptyItemShowsDashes)
{
    // An item with no points shows "-" for its value and its statistics.
    tFileStatItem item("x");
    EXPECT_EQ(item.ValueText(kFormatPlain, 0), "-");
    EXPECT_EQ(item.MeanText(kFormatPlain, 0), "-");
    EXPECT_EQ(item.MinText(kFormatPlain, 0), "-");
}

TEST(FileStatItem, CopyHistoryStaysInsideTheCallersArray)
{
    // The count of 2 bounds the copy, so the third slot keeps its -7.
    tFileStatItem item("x");
    for (const char* text : {"1", "2", "3"}) {
        item.AddText(text);
    }
    double two[3] = {0, 0, -7};
    EXPECT_EQ(item.CopyHistory(two, 2), 2);
    EXPECT_EQ(two[2], -7);
}

}  // namespace
