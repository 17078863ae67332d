/*
 * Tests RtlQueryRegistryValues and RtlWriteRegistryValue over a registry stored as a .reg text
 * file under a machine root. The fixture makes a fresh temporary root for each test, points
 * zyn::SetRootPath at it, and writes one key holding a DWORD, a string, a string of digits, a
 * hex(4) value only two bytes long and a six-byte binary. TearDown clears the root path and
 * deletes the directory. QueryOne wraps one direct entry in a table, so each case varies only
 * name, result, default, flags and path, and results are checked through sentinels, the file text
 * and zyn::RegistryStore.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "km/kernel.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace {

constexpr const char16_t* kZynPath = u"\\Registry\\Machine\\Software\\Vantrel Software\\ZYN";
constexpr const char* kZynKey = "HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN";

// A machine root of its own, holding a registry with one value of each kind under the ZYN key.
class KernelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so pattern then holds the created directory.
        char pattern[] = "/tmp/zyn-kmreg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        // BlocksPerChunk is 0x1000; TextButDword and ShortDword are there to be refused as DWORDs,
        // the first for its type and the second for its two-byte length.
        WriteRegistry("Windows Registry Editor Version 5.00\n"
                      "\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN]\n"
                      "\"BlocksPerChunk\"=dword:00001000\n"
                      "\"Text\"=\"hello\"\n"
                      "\"TextButDword\"=\"12\"\n"
                      "\"ShortDword\"=hex(4):01,02\n"
                      "\"Blob\"=hex:01,02,03,04,05,06\n");
    }
    void TearDown() override
    {
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }

    void WriteRegistry(const std::string& text) const { std::ofstream(root_ + "/registry.reg") << text; }
    std::string RegistryText() const
    {
        std::ifstream in(root_ + "/registry.reg");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Queries one value with a one-entry table.
    static NTSTATUS QueryOne(const char16_t* name, PVOID result, ULONG defaultType, PVOID defaultData,
                             ULONG defaultLength, ULONG flags = RTL_QUERY_REGISTRY_DIRECT,
                             const char16_t* path = kZynPath)
    {
        // The second, zeroed entry ends the table; EntryContext is where a direct entry's data
        // lands.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = flags;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = result;
        table[0].DefaultType = defaultType;
        table[0].DefaultData = defaultData;
        table[0].DefaultLength = defaultLength;
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr);
    }

    std::string root_;
};

struct DwordCase {
    const char16_t* name;
    ULONG defaultType;
    NTSTATUS status;
    ULONG result;  // what the ULONG holds afterwards (it starts as 0xEEEEEEEE)
};

TEST_F(KernelRegistryTest, DwordQueriesTakeTheDefaultWhenAbsentOrOfAnotherType)
{
    // Names match without regard to case. With a DWORD default, an absent value, a string or a
    // two-byte DWORD all give 77, while REG_NONE means no default, so an absent value fails and
    // leaves the sentinel.
    const DwordCase cases[] = {
        {u"BlocksPerChunk", REG_DWORD, STATUS_SUCCESS, 0x1000},
        {u"blockSPERCHUNK", REG_DWORD, STATUS_SUCCESS, 0x1000},
        {u"Absent", REG_DWORD, STATUS_SUCCESS, 77},
        {u"TextButDword", REG_DWORD, STATUS_SUCCESS, 77},
        {u"ShortDword", REG_DWORD, STATUS_SUCCESS, 77},
        {u"Absent", REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND, 0xEEEEEEEE},
        {u"BlocksPerChunk", REG_NONE, STATUS_SUCCESS, 0x1000},
    };
    for (const DwordCase& c : cases) {
        // The sentinel shows whether the query wrote the result at all.
        ULONG result = 0xEEEEEEEE;
        ULONG fallback = 77;
        EXPECT_EQ(QueryOne(c.name, &result, c.defaultType, &fallback, sizeof fallback), c.status);
        EXPECT_EQ(result, c.result);
    }
    ULONG result = 0;
    ULONG fallback = 77;
    // REQUIRED fails an absent value even though a default is given.
    EXPECT_EQ(QueryOne(u"Absent", &result, REG_DWORD, &fallback, sizeof fallback,
                       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The expected type rides in the flags, shifted by RTL_QUERY_REGISTRY_TYPECHECK_SHIFT; REG_SZ
    // does not match the stored REG_DWORD.
    EXPECT_EQ(QueryOne(u"BlocksPerChunk", &result, REG_NONE, nullptr, 0,
                       RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK | REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "a type check turns a value of another type away";
}

TEST_F(KernelRegistryTest, AnAbsentKeyServesDefaultsAndFailsEntriesWithout)
{
    ULONG result = 0;
    ULONG fallback = 5;
    // A key that does not exist is served like a key without the value: the default is taken, or
    // the query is not found when there is no default.
    EXPECT_EQ(QueryOne(u"X", &result, REG_DWORD, &fallback, sizeof fallback, RTL_QUERY_REGISTRY_DIRECT,
                       u"\\Registry\\Machine\\Software\\Nobody"),
              STATUS_SUCCESS);
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(QueryOne(u"X", &result, REG_NONE, nullptr, 0, RTL_QUERY_REGISTRY_DIRECT,
                       u"\\Registry\\Machine\\Software\\Nobody"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    std::filesystem::remove(root_ + "/registry.reg");
    EXPECT_EQ(QueryOne(u"BlocksPerChunk", &result, REG_DWORD, &fallback, sizeof fallback), STATUS_SUCCESS);
    EXPECT_EQ(result, 5u) << "an absent registry file is an empty registry";
}

TEST_F(KernelRegistryTest, StringsGoIntoAUnicodeStringOrABufferItAllocates)
{
    UNICODE_STRING text = {};
    // A null Buffer makes the query allocate one, freed with ExFreePool, holding the text plus a
    // terminating zero not counted in Length; a zero DefaultLength lets the string default be
    // measured up to its terminator.
    ASSERT_EQ(QueryOne(u"Text", &text, REG_SZ, const_cast<char16_t*>(u"dflt"), 0), STATUS_SUCCESS);
    ASSERT_NE(text.Buffer, nullptr);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"hello");
    EXPECT_EQ(text.Buffer[text.Length / 2], 0);
    ExFreePool(text.Buffer);

    WCHAR storage[8];
    // Eight WCHARs give a MaximumLength of 16 bytes, room for the four-character default.
    text = {0, sizeof storage, storage};
    ASSERT_EQ(QueryOne(u"BlocksPerChunk", &text, REG_SZ, const_cast<char16_t*>(u"dflt"), 0), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"dflt") << "a REG_DWORD is not the string asked for";

    WCHAR tiny[3];
    // Six bytes cannot hold the ten bytes of hello, so the query fails.
    text = {0, sizeof tiny, tiny};
    EXPECT_EQ(QueryOne(u"Text", &text, REG_SZ, const_cast<char16_t*>(u"d"), 0), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(KernelRegistryTest, LongDataNeedsABufferThatStatesItsSize)
{
    UCHAR buffer[8];
    // Data that is neither a string nor a DWORD needs the buffer's first LONG to hold minus its
    // size, here −8; the six blob bytes then fill the buffer from its start.
    LONG size = -static_cast<LONG>(sizeof buffer);
    std::memcpy(buffer, &size, sizeof size);
    ASSERT_EQ(QueryOne(u"Blob", buffer, REG_NONE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, "\x01\x02\x03\x04\x05\x06", 6), 0);

    ULONG notSized = 0;
    // A first LONG of 0 states no size, so the query fails and the ULONG stays 0.
    EXPECT_EQ(QueryOne(u"Blob", &notSized, REG_NONE, nullptr, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(notSized, 0u);
}

TEST_F(KernelRegistryTest, ATableIsServedInOrderUntilAnEntryFails)
{
    ULONG first = 0;
    ULONG second = 0;
    ULONG third = 0;
    ULONG fallback = 9;
    // Three entries and a zeroed terminator; each entry gets a DWORD default except Missing, which
    // has none and so fails.
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    PWSTR names[] = {const_cast<PWSTR>(u"BlocksPerChunk"), const_cast<PWSTR>(u"Missing"), const_cast<PWSTR>(u"Blob")};
    ULONG* results[] = {&first, &second, &third};
    for (int i = 0; i < 3; ++i) {
        // Fields in order: QueryRoutine, Flags, Name, EntryContext, DefaultType, DefaultData,
        // DefaultLength.
        table[i] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, names[i], results[i], REG_DWORD, &fallback, sizeof fallback};
    }
    table[1].DefaultType = REG_NONE;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kZynPath, table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(first, 0x1000u);
    EXPECT_EQ(third, 0u) << "entries after a failing one are not served";
}

TEST_F(KernelRegistryTest, WritesCreateTheKeyAndReadBack)
{
    // Starting with no file shows that the write creates both the file and the key.
    std::filesystem::remove(root_ + "/registry.reg");
    ULONG one = 1;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kZynPath, u"CacheIsRunning", REG_DWORD, &one, sizeof one),
              STATUS_SUCCESS);
    const char16_t text[] = u"C:\\x";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kZynPath, u"Dir", REG_SZ, const_cast<char16_t*>(text),
                                    sizeof text),
              STATUS_SUCCESS);
    zyn::RegValue value;
    // Reading through zyn::RegistryStore with the HKEY_LOCAL_MACHINE spelling checks that both
    // paths reach one key.
    ASSERT_TRUE(zyn::RegistryStore::ForRoot().QueryValue(kZynKey, "CacheIsRunning", &value));
    EXPECT_EQ(value.AsDword(), 1u);
    ASSERT_TRUE(zyn::RegistryStore::ForRoot().QueryValue(kZynKey, "Dir", &value));
    EXPECT_EQ(value.AsString(), "C:\\x");
    EXPECT_NE(RegistryText().find("\"CacheIsRunning\"=dword:00000001"), std::string::npos);

    ULONG zero = 0;
    // The name in another case overwrites the same value, which then reads 0 rather than the
    // default 1.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kZynPath, u"cacheisrunning", REG_DWORD, &zero, sizeof zero),
              STATUS_SUCCESS);
    ULONG result = 7;
    EXPECT_EQ(QueryOne(u"CacheIsRunning", &result, REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);
}

TEST_F(KernelRegistryTest, ADamagedFileFailsQueriesAndWritesAndStaysAsItWas)
{
    // dword:zz cannot be parsed, which damages the file for queries and writes alike.
    const std::string damaged = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN]\n"
                                "\"BlocksPerChunk\"=dword:zz\n";
    WriteRegistry(damaged);
    ULONG result = 3;
    ULONG fallback = 5;
    EXPECT_EQ(QueryOne(u"BlocksPerChunk", &result, REG_DWORD, &fallback, sizeof fallback), STATUS_FILE_CORRUPT_ERROR);
    // The result keeps its 3, and the default 5 is not served.
    EXPECT_EQ(result, 3u);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kZynPath, u"CacheIsRunning", REG_DWORD, &fallback,
                                    sizeof fallback),
              STATUS_FILE_CORRUPT_ERROR);
    // The failed write leaves the file byte for byte as it was written.
    EXPECT_EQ(RegistryText(), damaged);
}

TEST_F(KernelRegistryTest, RejectsWhatItDoesNotServe)
{
    ULONG result = 0;
    ULONG fallback = 5;
    EXPECT_EQ(QueryOne(u"BlocksPerChunk", &result, REG_DWORD, &fallback, sizeof fallback, 0), STATUS_INVALID_PARAMETER)
        << "only direct queries";
    // Refused: the HKLM abbreviation, a root other than \Registry\Machine, and an empty path
    // component from a doubled backslash.
    for (const char16_t* path : {u"HKLM\\Software", u"\\Registry\\Elsewhere\\X", u"\\Registry\\Machine\\a\\\\b"}) {
        EXPECT_EQ(QueryOne(u"X", &result, REG_DWORD, &fallback, sizeof fallback, RTL_QUERY_REGISTRY_DIRECT, path),
                  STATUS_OBJECT_NAME_INVALID);
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, u"X", REG_DWORD, &fallback, sizeof fallback),
                  STATUS_OBJECT_NAME_INVALID);
    }
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"X"), &result, REG_DWORD, &fallback, 4};
    // A RelativeTo other than RTL_REGISTRY_ABSOLUTE is refused.
    EXPECT_EQ(RtlQueryRegistryValues(1, kZynPath, table, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
