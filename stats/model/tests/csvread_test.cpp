// Reading CSV logs: the field reader and file datasets.
#include "model/csvtokenizer.h"
#include "model/statset.h"

#include <gtest/gtest.h>

#include <vector>

#include "model/numberformat.h"
#include "tempdir.h"

namespace {

struct Field {
    std::string text;
    int row;
    int column;
    bool operator==(const Field&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Field& f)
{
    return out << '{' << f.text << ' ' << f.row << ':' << f.column << '}';
}

// Appends a NUL so the buffer handed to the tokenizer as a bare pointer is terminated, then
// gathers every field with the row and column the tokenizer reports for it until Next returns
// null.
std::vector<Field> Fields(std::string text)
{
    text.push_back('\0');
    tCsvTokenizer tokenizer(text.data());
    std::vector<Field> fields;
    for (const char* field = tokenizer.Next(); field != nullptr; field = tokenizer.Next()) {
        fields.push_back({field, tokenizer.Row(), tokenizer.Column()});
    }
    return fields;
}

TEST(CsvTokenizer, QuotedLog)
{
    EXPECT_EQ(Fields("\"a\",\"b\"\n\"1\",\"2\"\n\"3\",\"4\""),
              (std::vector<Field>{{"a", 0, 0}, {"b", 0, 1}, {"1", 1, 0}, {"2", 1, 1},
                                  {"3", 2, 0}, {"4", 2, 1}}));
}

TEST(CsvTokenizer, UnquotedEmptyFieldsStillCountColumns)
{
    // Empty unquoted fields yield nothing yet still advance the column, so c is column 2, x is
    // column 1 and the lone y is row 2, column 0.
    EXPECT_EQ(Fields("a,,c\n,x,\ny"),
              (std::vector<Field>{{"a", 0, 0}, {"c", 0, 2}, {"x", 1, 1}, {"y", 2, 0}}));
}

TEST(CsvTokenizer, QuotedFieldsKeepCommasAndBlanksBeforeFieldsAreSkipped)
{
    // Blanks before an unquoted field are skipped but trailing ones stay, giving "c "; an empty
    // quoted pair still yields an empty field.
    EXPECT_EQ(Fields("\"a,b\",  c ,\"\""),
              (std::vector<Field>{{"a,b", 0, 0}, {"c ", 0, 1}, {"", 0, 2}}));
}

TEST(CsvTokenizer, QuoteInsideAQuotedFieldEndsIt)
{
    // No escaping: "x""y" is the field x, then the field y" opened by the second quote.
    EXPECT_EQ(Fields("\"x\"\"y\""), (std::vector<Field>{{"x", 0, 0}, {"y", 0, 0}}));
}

TEST(CsvTokenizer, LineEnds)
{
    // CR LF counts two rows; a quoted field ends at a line end; trailing line ends yield nothing.
    EXPECT_EQ(Fields("a\r\nb\n\"open\nc\n\n"),
              (std::vector<Field>{{"a", 0, 0}, {"b", 2, 0}, {"open", 3, 0}, {"c", 4, 0}}));
    // Empty input, and input of only line ends, yield no field at all.
    EXPECT_TRUE(Fields("").empty());
    EXPECT_TRUE(Fields("\n\n").empty());
}

TEST(CsvFileSet, LoadsColumnsAsItems)
{
    TempDir dir;
    dir.Write("run_000000.csv",
              "\"Time\",\"Elapsed Seconds\",\"Cache Size\"\n"
              "\"12/5/2026 12:59:59 PM\",\"0.000\",\"4096\"\n"
              "\"12/5/2026 1:00:01 PM\",\"2.000\",\"8192\"");
    tCsvFileSet set;
    ASSERT_TRUE(set.Load(dir.File("run_000000.csv")));
    EXPECT_EQ(set.GetName(), "run_000000.csv");
    ASSERT_EQ(set.GetCount(), 3);
    // The column named Elapsed Seconds becomes the time item, and FindItem matches names
    // case-sensitively.
    EXPECT_EQ(set.GetTimeItem(), set.GetItem(1));
    EXPECT_EQ(set.FindItem("Cache Size"), set.GetItem(2));
    EXPECT_EQ(set.FindItem("cache size"), nullptr);

    const iStatItem* time = set.GetItem(0);
    ASSERT_EQ(time->Count(), 2);
    // The time text is read as seconds of the day on a 24-hour clock: 12:59:59 PM is 12*3600 +
    // 59*60 + 59 = 46799.
    EXPECT_EQ(time->ValueTextAt(0, kFormatPlain, 0), "46799.000");
    EXPECT_EQ(time->ValueTextAt(1, kFormatPlain, 0), "46801.000");  // 12 hours added
    // The mean of 4096 and 8192 is 6144, while ValueText shows the latest value, 8192, as 8.192k
    // with three digits.
    EXPECT_EQ(set.GetItem(2)->MeanText(kFormatPlain, 0), "6144.000");
    EXPECT_EQ(set.GetItem(2)->ValueText(kFormatEngineering, 3), "8.192k");
}

TEST(CsvFileSet, RowWiderThanTheHeaderFailsTheLoad)
{
    tCsvFileSet set;
    // One row wider than the header rejects the whole load, leaving no items and no time item.
    EXPECT_FALSE(set.LoadText("\"a\",\"b\"\n\"1\",\"2\",\"3\""));
    EXPECT_EQ(set.GetCount(), 0);
    EXPECT_EQ(set.GetTimeItem(), nullptr);
}

TEST(CsvFileSet, ShortRowsAndSingleColumns)
{
    tCsvFileSet set;
    // A short row fills only the columns it has, so b gets one value; a file without an Elapsed
    // Seconds column has no time item.
    ASSERT_TRUE(set.LoadText("\"a\",\"b\"\n\"1\"\n\"2\",\"3\""));
    EXPECT_EQ(set.GetItem(0)->Count(), 2);
    EXPECT_EQ(set.GetItem(1)->Count(), 1);

    tCsvFileSet single;
    ASSERT_TRUE(single.LoadText("\"only\"\n\"5\""));
    EXPECT_EQ(single.GetTimeItem(), nullptr);
}

TEST(CsvFileSet, MissingFileFails)
{
    TempDir dir;
    tCsvFileSet set;
    EXPECT_FALSE(set.Load(dir.File("absent.csv")));
}

TEST(CsvFileSet, LargeFileReadsWhole)
{
    // Larger than any first read buffer would be: every row arrives.
    std::string text = "\"n\",\"Elapsed Seconds\"";
    const int rows = 400000;
    for (int i = 0; i < rows; ++i) {
        text += "\n\"" + std::to_string(i) + "\",\"" + std::to_string(i) + ".000\"";
    }
    // 400000 rows make more than 6 MB; the largest Elapsed value is that of the last row, 399999.
    ASSERT_GT(text.size(), 6000000u);
    TempDir dir;
    dir.Write("big.csv", text);
    tCsvFileSet set;
    ASSERT_TRUE(set.Load(dir.File("big.csv")));
    EXPECT_EQ(set.GetItem(0)->Count(), rows);
    EXPECT_EQ(set.GetItem(1)->GetMax(), rows - 1);
}

}  // namespace
