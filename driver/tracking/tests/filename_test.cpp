// Reading an opened file's name from the file system and turning it into drive form.
#include <gtest/gtest.h>

#include <string>

#include "tracking/filename.h"
#include "tracking_fixture.h"

namespace {

using tracking_test::Counted;
using tracking_test::Outstanding;
using tracking_test::TrackingTest;

class FileNameTest : public TrackingTest {
protected:
    // The name QueryFileName builds, or "<none>".
    std::u16string Query(const std::u16string& path, const UNICODE_STRING* drive)
    {
        PFILE_OBJECT file = File(path, 1);
        UNICODE_STRING name;
        if (!QueryFileName(file, fs_.Device(), drive, &name)) {
            EXPECT_EQ(name.Buffer, nullptr);
            EXPECT_EQ(Outstanding(TAG_NAME_QUERY), 0);
            return u"<none>";
        }
        EXPECT_EQ(name.Buffer[name.Length / 2], 0);  // terminated
        std::u16string text(name.Buffer, name.Length / 2);
        FreeQueriedName(&name);
        EXPECT_EQ(Outstanding(TAG_NAME_QUERY), 0);
        return text;
    }
};

TEST_F(FileNameTest, DriveForms)
{
    UNICODE_STRING c = Counted(u"C:");
    UNICODE_STRING d = Counted(u"d");
    UNICODE_STRING empty = Counted(u"");
    EXPECT_EQ(Query(u"\\dir\\f.dat", &c), u"C:\\dir\\f.dat");
    EXPECT_EQ(Query(u"\\dir\\f.dat", &d), u"d:\\dir\\f.dat");
    EXPECT_EQ(Query(u"\\dir\\f.dat", &empty), u"?:\\dir\\f.dat");
    EXPECT_EQ(Query(u"\\dir\\f.dat", nullptr), u"?:\\dir\\f.dat");
    fs_.Fail = true;
    EXPECT_EQ(Query(u"\\dir\\f.dat", &c), u"<none>");
}

TEST_F(FileNameTest, LengthIsCappedAt522Bytes)
{
    UNICODE_STRING c = Counted(u"C:");
    const std::u16string longest = u"\\" + std::u16string(258, u'x');  // 518 bytes: 522 with the drive
    EXPECT_EQ(Query(longest, &c), u"C:" + longest);
    // A reply that does not fit the buffer is no name.
    EXPECT_EQ(Query(u"\\" + std::u16string(300, u'y'), &c), u"<none>");
    // A reply that claims more than it can hold is cut at the buffer's end.
    for (ULONG claimed : {520u, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
        fs_.ReportedLength = claimed;
        const std::u16string text = Query(u"\\short", &c);
        EXPECT_EQ(text.size(), 261u) << claimed;
        EXPECT_EQ(text.substr(0, 8), u"C:\\short") << claimed;
    }
}

TEST_F(FileNameTest, NothingToAsk)
{
    UNICODE_STRING name;
    EXPECT_FALSE(QueryFileName(nullptr, fs_.Device(), nullptr, &name));
    PFILE_OBJECT file = File(u"\\a", 2);
    EXPECT_FALSE(QueryFileName(file, nullptr, nullptr, &name));
    ZynPoolFailNth(TAG_NAME_QUERY, 1);
    EXPECT_FALSE(QueryFileName(file, fs_.Device(), nullptr, &name));
    EXPECT_EQ(name.Length, 0);
}

}  // namespace
