// Name hashing, validity and case-blind comparison.
#include <gtest/gtest.h>

#include <string>

#include "tracking/names.h"
#include "tracking_fixture.h"

using tracking_test::Counted;

namespace {

TEST(NameHash, KnownValues)
{
    struct Case {
        std::u16string name;
        ULONG hash;
    };
    const Case cases[] = {
        {u"", 0},
        {u"A", 65},
        {u"a", 65},
        {u"AB", 368},
        {u"C:\\data\\a.dat", 669},
        {u"c:\\DATA\\A.DAT", 669},   // ASCII letters fold
        {u"\u00e9", 233},            // other letters do not
        {u"\u00c9", 201},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s = Counted(c.name);
        // The message narrows each UTF-16 unit to one char only to label the failing case, so
        // names outside ASCII print garbled.
        EXPECT_EQ(NameHash(&s), c.hash) << std::string(c.name.begin(), c.name.end());
    }
}

// Hashing stops at the first NUL character even though Length counts it. "AB\0CD" has Length 10
// bytes yet must hash like the 4-byte "AB".
TEST(NameHash, StopsAtFirstNul)
{
    const std::u16string withNul(u"AB\0CD", 5);
    UNICODE_STRING s = Counted(withNul);
    UNICODE_STRING ab = Counted(u"AB");
    EXPECT_EQ(NameHash(&s), NameHash(&ab));
}

// By this table a name is valid when it starts with a backslash, or with an ASCII letter or ?
// followed by a colon. "Z:" with nothing after it is still accepted.
TEST(ValidTrackedName, Table)
{
    struct Case {
        std::u16string name;
        bool valid;
    };
    const Case cases[] = {
        {u"C:\\data\\a.dat", true},
        {u"c:\\x", true},
        {u"?:\\Pagefile.sys", true},
        {u"\\server\\share\\x", true},
        {u"\\", true},
        {u"Z:", true},
        {u"data\\a.dat", false},   // neither a drive nor a leading backslash
        {u"1:\\x", false},
        {u"C", false},             // too short for a drive
        {u"C;\\x", false},
        {u"\u00e9:\\x", false},    // not a drive letter
        {u"", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s = Counted(c.name);
        EXPECT_EQ(ValidTrackedName(&s) != 0, c.valid) << std::string(c.name.begin(), c.name.end());
    }
}

// Each case breaks exactly one part of an otherwise valid "C:\x", so each refusal traces to that
// part. The parts are an odd Length, a Length above MaximumLength, a null Buffer, a NUL first
// character and a null string pointer.
TEST(ValidTrackedName, MalformedCountedStrings)
{
    const std::u16string text = u"C:\\x";
    UNICODE_STRING s = Counted(text);
    s.Length = 3;  // odd
    EXPECT_FALSE(ValidTrackedName(&s));
    s = Counted(text);
    s.MaximumLength = 4;  // Length above MaximumLength
    EXPECT_FALSE(ValidTrackedName(&s));
    s = Counted(text);
    s.Buffer = nullptr;
    EXPECT_FALSE(ValidTrackedName(&s));
    const std::u16string leadingNul(u"\0:\\x", 4);
    s = Counted(leadingNul);
    EXPECT_FALSE(ValidTrackedName(&s));
    EXPECT_FALSE(ValidTrackedName(nullptr));
}

// Comparison folds letters outside ASCII as well, both Latin and Cyrillic. A trailing separator or
// a literal ? in place of the drive letter still makes two names differ.
TEST(NamesEqual, FoldsEveryLetter)
{
    struct Case {
        std::u16string a;
        std::u16string b;
        bool equal;
    };
    const Case cases[] = {
        {u"C:\\data\\a.dat", u"c:\\DATA\\A.DAT", true},
        {u"C:\\\u00e4rger", u"C:\\\u00c4RGER", true},
        {u"C:\\\u0434\u0430", u"C:\\\u0414\u0410", true},  // Cyrillic
        {u"C:\\a", u"C:\\b", false},
        {u"C:\\a", u"C:\\a\\", false},
        {u"?:\\a", u"C:\\a", false},  // ? is no wildcard
    };
    for (const Case& c : cases) {
        UNICODE_STRING a = Counted(c.a);
        UNICODE_STRING b = Counted(c.b);
        EXPECT_EQ(NamesEqual(&a, &b) != 0, c.equal) << std::string(c.a.begin(), c.a.end());
    }
}

// A name counts as a directory prefix only when its last character is a backslash or a forward
// slash. The empty name has no last character and is not one.
TEST(NameIsDirectoryPrefix, EndsInEitherSeparator)
{
    for (const auto& [name, prefix] : {std::pair<std::u16string, bool>{u"C:\\data\\", true},
                                       {u"C:\\data/", true},
                                       {u"C:\\data", false},
                                       {u"", false}}) {
        UNICODE_STRING s = Counted(name);
        EXPECT_EQ(NameIsDirectoryPrefix(&s) != 0, prefix);
    }
}

}  // namespace
