/*
 * Tests the wide text file reader against files written byte for byte into a temporary directory.
 * Write stores raw bytes as list.lst and returns its UTF-16 path. Lines reads every line through
 * OpenTextFileW, ReadTextLineW and CloseTextFileW with a buffer of a chosen size, so the tests
 * cover decoding, line ends and splitting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "um/textfile.h"
#include "zyn/text.h"

namespace {

class TextFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-text-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::u16string Write(const std::string& bytes)
    {
        std::string path = dir_ + "/list.lst";
        std::ofstream(path, std::ios::binary) << bytes;
        return zyn::Utf8ToUtf16(path);
    }
    // Every line the reader gives with a buffer of count units.
    std::vector<std::u16string> Lines(const std::u16string& path, int count)
    {
        std::vector<std::u16string> lines;
        TextFileW* file = OpenTextFileW(path.c_str());
        EXPECT_NE(file, nullptr);
        // The vector must have exactly count units, because count is passed to the reader as the
        // buffer's capacity, terminator included.
        std::vector<WCHAR> buffer(count);
        while (ReadTextLineW(file, buffer.data(), count) != nullptr) {
            lines.emplace_back(buffer.data());
        }
        CloseTextFileW(file);
        return lines;
    }
    std::string dir_;
};

// Builds UTF-16LE bytes, low byte first, optionally after the FF FE mark, so the same text can be
// checked with and without the mark.
std::string Utf16Le(const std::u16string& text, bool mark)
{
    std::string bytes = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

TEST_F(TextFile, Utf16LinesWithAndWithoutMarkReadWithLineFeedsOnly)
{
    // Each CR LF comes back as a lone LF, and the last line has no line end because the file ends
    // without one.
    const std::vector<std::u16string> expected{u"c:\\tmp\\\n", u"  x ; y\n", u"last"};
    for (bool mark : {true, false}) {
        auto path = Write(Utf16Le(u"c:\\tmp\\\r\n  x ; y\r\nlast", mark));
        EXPECT_EQ(Lines(path, 260), expected) << "mark " << mark;
    }
}

TEST_F(TextFile, Utf8WithMarkIsDecoded)
{
    auto path = Write("\xEF\xBB\xBF\xE3\x83\x86\x2E\x64\x61\x74\n");
    EXPECT_EQ(Lines(path, 260), (std::vector<std::u16string>{u"\u30C6.dat\n"}));
}

TEST_F(TextFile, ALongLineComesInPiecesThatNeverOverrunTheBuffer)
{
    auto path = Write(Utf16Le(u"abcdefg\nhi\n", true));
    // With count 4, a piece holds at most 3 units plus the terminator: "abcdefg\n" splits into
    // "abc", "def" and "g\n", while "hi\n" fits whole.
    EXPECT_EQ(Lines(path, 4), (std::vector<std::u16string>{u"abc", u"def", u"g\n", u"hi\n"}));
}

TEST_F(TextFile, AMissingFileIsFileNotFound)
{
    std::u16string path = zyn::Utf8ToUtf16(dir_ + "/absent.lst");
    EXPECT_EQ(OpenTextFileW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
