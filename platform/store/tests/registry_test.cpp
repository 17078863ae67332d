/*
 * Tests RegistryStore against its text file, written in the registry editor's export format. Each
 * test gets a fresh temporary directory and file name. FileText and WriteFile read and replace the
 * file directly, so tests can check the exact lines written and feed hand-written or broken files.
 * The cases cover the file form and round trip of every value type, input encodings and
 * continuation lines, and paths and names that match without regard to case yet keep their first
 * case. They also cover creating, enumerating and recursively deleting keys, parse errors that
 * name the file and line and leave the file untouched, and concurrent writers in processes and
 * threads.
 */
#include "zyn/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zyn {
namespace {

// The key most tests use. All the concurrent writers' values, including "Shared", go here.
constexpr const char* kZynKey = "HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN";

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/registry.reg";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string FileText() const
    {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& text) const { std::ofstream(file_) << text; }

    // Every value the concurrent writers set is present.
    void ExpectAllValues(int writers, int valuesEach) const
    {
        RegistryStore store(file_);
        std::vector<RegValue> values;
        ASSERT_TRUE(store.EnumValues(kZynKey, &values));
        EXPECT_EQ(values.size(), static_cast<size_t>(writers * valuesEach + 1));
        for (int writer = 0; writer < writers; ++writer) {
            for (int i = 0; i < valuesEach; ++i) {
                RegValue value;
                ASSERT_TRUE(store.QueryValue(kZynKey, "W" + std::to_string(writer) + "_" + std::to_string(i), &value));
                EXPECT_EQ(value.AsDword(), static_cast<std::uint32_t>(i));
            }
        }
        EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));
    }

    std::string dir_;
    std::string file_;
};

struct RoundTripCase {
    RegValue value;
    const char* line;  // how the value is written in the file
};

TEST_F(RegistryStoreTest, EveryTypeRoundTripsThroughTheFile)
{
    const std::vector<std::uint8_t> longBlob(40, 0xAB);
    // Each value is paired with its expected line. A DWORD is written as 8 lowercase hex digits,
    // and plain strings are quoted with backslash and quote escaped. The default value is named @,
    // and a string containing CR or LF falls back to hex(1). Other types are written as hex(N),
    // with N the type number in hex (b for QWORD), and a DWORD whose data is not 4 bytes as
    // hex(4). For the 40-byte blob only the first line is checked, which ends in a continuation
    // backslash.
    const RoundTripCase cases[] = {
        {RegValue::Dword("BlocksPerChunk", 0x1f), "\"BlocksPerChunk\"=dword:0000001f"},
        {RegValue::Dword("Max", 0xFFFFFFFF), "\"Max\"=dword:ffffffff"},
        {RegValue::String("Path", "C:\\dir \"quoted\""), "\"Path\"=\"C:\\\\dir \\\"quoted\\\"\""},
        {RegValue::String("Name \"odd\\\"", "x"), "\"Name \\\"odd\\\\\\\"\"=\"x\""},
        {RegValue::String("Unicode", "caf\xC3\xA9 \xE6\x97\xA5"), "\"Unicode\"=\"caf\xC3\xA9 \xE6\x97\xA5\""},
        {RegValue::String("", "default"), "@=\"default\""},
        {RegValue::String("Empty", ""), "\"Empty\"=\"\""},
        {RegValue::String("Lines", "a\r\nb"), "\"Lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00"},
        {RegValue::String("Expand", "%A%", kRegExpandSz), "\"Expand\"=hex(2):25,00,41,00,25,00,00,00"},
        {RegValue::MultiString("Multi", {"a", "bc"}), "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00"},
        {RegValue::MultiString("NoStrings", {}), "\"NoStrings\"=hex(7):00,00"},
        {RegValue::Qword("Big", 0x0102030405060708ull), "\"Big\"=hex(b):08,07,06,05,04,03,02,01"},
        {RegValue::Binary("Blob", {1, 2, 0xff}), "\"Blob\"=hex:01,02,ff"},
        {RegValue::Binary("Nothing", {}), "\"Nothing\"=hex:"},
        {RegValue::Binary("Long", longBlob), "\"Long\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\"},
        {RegValue{"NoneType", kRegNone, {9}}, "\"NoneType\"=hex(0):09"},
        {RegValue{"ShortDword", kRegDword, {1, 2}}, "\"ShortDword\"=hex(4):01,02"},
    };
    RegistryStore store(file_);
    for (const RoundTripCase& c : cases) {
        ASSERT_TRUE(store.SetValue(kZynKey, c.value)) << c.line;
    }
    const std::string text = FileText();
    // The file must begin with the version header line.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    for (const RoundTripCase& c : cases) {
        // Appending the newline means the whole line must match, not just a prefix.
        EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << c.line << "\nin\n" << text;
        RegValue read;
        ASSERT_TRUE(store.QueryValue(kZynKey, c.value.name, &read)) << c.line;
        EXPECT_EQ(read, c.value) << c.line;
    }
    std::vector<RegValue> values;
    ASSERT_TRUE(store.EnumValues(kZynKey, &values));
    ASSERT_EQ(values.size(), std::size(cases));
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], cases[i].value) << "values keep the order they were set in";
    }
    EXPECT_EQ(values[0].AsDword(), 0x1fu);
    EXPECT_EQ(values[2].AsString(), "C:\\dir \"quoted\"");
    EXPECT_EQ(values[9].AsMultiString(), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(values[11].AsQword(), 0x0102030405060708ull);
    // ShortDword has the DWORD type but only 2 bytes, so AsDword refuses it.
    EXPECT_EQ(values[16].AsDword(), std::nullopt);
}

// The same hand-written file as UTF-8, UTF-8 with a byte-order mark, and UTF-16LE with one (as
// regedit exports it).
TEST_F(RegistryStoreTest, ReadsHandWrittenFilesWithContinuationsCommentsAndByteOrderMarks)
{
    // dword:10 is hex, hence 16. A trailing backslash continues the hex list on an indented next
    // line, and CRLF line ends and a ';' comment line are accepted.
    const std::string text = "Windows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; the cache's parameters\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel Software\\ZYN]\r\n"
                             "\"MinFreeChunks\"=dword:10\r\n"
                             "\"Blob\"=hex:01,02,\\\r\n"
                             "  03,04\r\n"
                             "@=\"caf\xC3\xA9\"\r\n";
    // FF FE is the UTF-16LE byte-order mark, after which each unit is appended low byte first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : std::u16string(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel Software\\ZYN]\r\n"
                                        u"\"MinFreeChunks\"=dword:10\r\n\"Blob\"=hex:01,02,\\\r\n  03,04\r\n"
                                        u"@=\"caf\u00e9\"\r\n")) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    // The same content in three encodings must give identical values.
    for (const std::string& file : {text, "\xEF\xBB\xBF" + text, utf16}) {
        WriteFile(file);
        RegistryStore store(file_);
        RegValue value;
        // The name is looked up in lower case to show that value names match without regard to
        // case.
        ASSERT_TRUE(store.QueryValue(kZynKey, "minfreechunks", &value));
        EXPECT_EQ(value.AsDword(), 16u);
        ASSERT_TRUE(store.QueryValue(kZynKey, "Blob", &value));
        EXPECT_EQ(value.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
        ASSERT_TRUE(store.QueryValue(kZynKey, "", &value));
        EXPECT_EQ(value.AsString(), "caf\xC3\xA9");
    }
}

TEST_F(RegistryStoreTest, PathFormsAndNamesCompareWithoutCaseAndKeepTheirCase)
{
    RegistryStore store(file_);
    // Writes through the kernel form of the machine root.
    ASSERT_TRUE(store.SetValue("\\Registry\\Machine\\Software\\Vantrel Software\\ZYN",
                               RegValue::Dword("CacheIsRunning", 1)));
    // Each spelling must reach the same key, including one with a trailing backslash.
    for (const char* path : {"HKLM\\SOFTWARE\\vantrel software\\zyn", "hkey_local_machine\\Software\\Vantrel Software\\ZYN\\",
                             "\\REGISTRY\\MACHINE\\Software\\Vantrel Software\\ZYN"}) {
        RegValue value;
        ASSERT_TRUE(store.QueryValue(path, "CACHEISRUNNING", &value)) << path;
        EXPECT_EQ(value.name, "CacheIsRunning");
        EXPECT_EQ(value.AsDword(), 1u);
    }
    // Writing again under a different case updates the data but keeps the key path and value name
    // as first written.
    ASSERT_TRUE(store.SetValue("HKLM\\software\\VANTREL SOFTWARE\\zyn", RegValue::Dword("cacheisrunning", 0)));
    RegKey key;
    ASSERT_TRUE(store.ReadKey(kZynKey, &key));
    EXPECT_EQ(key.path, "HKEY_LOCAL_MACHINE\\Software\\Vantrel Software\\ZYN");
    ASSERT_EQ(key.values.size(), 1u);
    EXPECT_EQ(key.values[0].name, "CacheIsRunning");
    EXPECT_EQ(key.values[0].AsDword(), 0u);

    // Rejected in order: an unknown root, an empty component, a root name with extra letters, and
    // a path with no root.
    for (const char* bad : {"HKEY_NOWHERE\\X", "HKLM\\a\\\\b", "\\Registry\\Machines\\X", "Software\\X"}) {
        RegValue value;
        EXPECT_EQ(store.QueryValue(bad, "x", &value).status, RegStatus::InvalidPath) << bad;
        EXPECT_EQ(store.SetValue(bad, RegValue::Dword("x", 1)).status, RegStatus::InvalidPath) << bad;
    }
}

TEST_F(RegistryStoreTest, KeysAreCreatedEnumeratedAndDeletedWithTheirSubkeys)
{
    RegistryStore store(file_);
    RegValue value;
    // A missing file reads as an empty tree, so the key is not found.
    EXPECT_EQ(store.QueryValue(kZynKey, "x", &value).status, RegStatus::KeyNotFound) << "absent file is empty";
    bool created = false;
    // Creating a deep key creates ZynStats on the way, yet created reports only about Graph.
    ASSERT_TRUE(store.CreateKey(std::string(kZynKey) + "\\ZynStats\\Graph", &created));
    EXPECT_TRUE(created);
    // ZynStats already exists in another case, so nothing is created.
    ASSERT_TRUE(store.CreateKey(std::string(kZynKey) + "\\zynstats", &created));
    EXPECT_FALSE(created);
    ASSERT_TRUE(store.SetValue(std::string(kZynKey) + "\\Alpha", RegValue::Dword("v", 1)));
    // "ZYN2" is a sibling whose name has ZYN as its prefix, which checks that deletion stays
    // within ZYN's own subtree.
    ASSERT_TRUE(store.SetValue(std::string(kZynKey) + "2", RegValue::Dword("sibling", 1)));
    // The key exists but the value does not, which gives a different status.
    EXPECT_EQ(store.QueryValue(kZynKey, "x", &value).status, RegStatus::ValueNotFound);

    std::vector<std::string> names;
    ASSERT_TRUE(store.EnumSubkeys(kZynKey, &names));
    // Direct children only, in folded-name order, with names spelled as first written.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ZynStats"}));
    ASSERT_TRUE(store.EnumSubkeys("HKLM\\Software", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"Vantrel Software"}));
    ASSERT_TRUE(store.EnumSubkeys("HKEY_USERS", &names)) << "root keys always exist";
    EXPECT_TRUE(names.empty());

    // Deletes ZYN with ZynStats, Graph and Alpha beneath it.
    ASSERT_TRUE(store.DeleteKey("hklm\\software\\vantrel software\\zyn"));
    EXPECT_EQ(store.EnumSubkeys(std::string(kZynKey) + "\\ZynStats", &names).status, RegStatus::KeyNotFound);
    EXPECT_TRUE(store.QueryValue(std::string(kZynKey) + "2", "sibling", &value)) << "a key sharing a prefix stays";
    ASSERT_TRUE(store.EnumSubkeys("HKLM\\Software\\Vantrel Software", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"ZYN2"}));
    EXPECT_EQ(store.DeleteKey(kZynKey).status, RegStatus::KeyNotFound);
    // A root cannot be deleted.
    EXPECT_EQ(store.DeleteKey("HKEY_LOCAL_MACHINE").status, RegStatus::InvalidPath);

    EXPECT_TRUE(store.DeleteValue(std::string(kZynKey) + "2", "SIBLING"));
    EXPECT_EQ(store.DeleteValue(std::string(kZynKey) + "2", "sibling").status, RegStatus::ValueNotFound);
    // The key is gone by now, so the status names the key rather than the value.
    EXPECT_EQ(store.DeleteValue(kZynKey, "sibling").status, RegStatus::KeyNotFound);
}

struct ParseErrorCase {
    std::string text;
    int line;
    const char* what;
};

TEST_F(RegistryStoreTest, AFileThatDoesNotParseNamesFileAndLineAndIsNeverOverwritten)
{
    const std::string h = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n";
    const ParseErrorCase cases[] = {
        {"REGEDIT5\n", 1, "header"},
        {"\n\nWindows Registry Editor Version 5.00\n\"A\"=dword:1\n", 4, "before the first key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\n", 2, "closing bracket"},
        {"Windows Registry Editor Version 5.00\n[HKEY_SOMEWHERE\\X]\n", 2, "bad key path"},
        {"Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\X]\n", 2, "deletion"},
        {h + "+\"A\"=dword:1\n", 4, "expected a key"},
        {h + "\"A\"=dword:123456789\n", 4, "1 to 8 hex digits"},
        {h + "\"A\"=dword:xyz\n", 4, "1 to 8 hex digits"},
        {h + "\"A\"=dword:\n", 4, "1 to 8 hex digits"},
        {h + "\"A\"=\"unterminated\n", 4, "closing quote"},
        {h + "\"A\"=\"bad \\n escape\"\n", 4, "escape"},
        {h + "\"A\"=\"x\" trailing\n", 4, "after the closing quote"},
        {h + "\"A\"=hex:01,2\n", 4, "two hex digits"},
        {h + "\"A\"=hex:01 02\n", 4, "comma"},
        {h + "\"A\"=hex:01,\n", 4, "ends with a comma"},
        {h + "\"A\"=hex(zz):01\n", 4, "hex(type)"},
        {h + "\"A\"=hex:01,\\\n  02,\\\n  0g\n", 4, "two hex digits"},
        {h + "\"A\"=-\n", 4, "deletion"},
        {h + "\"A\"=word:1\n", 4, "unknown value data"},
        {h + "\"A\" dword:1\n", 4, "expected ="},
    };
    RegistryStore store(file_);
    for (const ParseErrorCase& c : cases) {
        const std::string& text = c.text;
        WriteFile(text);
        RegValue value;
        const RegResult read = store.QueryValue("HKLM\\Software", "A", &value);
        EXPECT_EQ(read.status, RegStatus::BadFile) << text;
        // The message must begin with "path:line: ".
        EXPECT_EQ(read.message.rfind(file_ + ":" + std::to_string(c.line) + ": ", 0), 0u) << read.message;
        EXPECT_NE(read.message.find(c.what), std::string::npos) << read.message;
        // A write over a broken file also fails, and the file's bytes must stay exactly as they
        // were.
        const RegResult write = store.SetValue("HKLM\\Software", RegValue::Dword("B", 1));
        EXPECT_EQ(write.status, RegStatus::BadFile);
        EXPECT_EQ(FileText(), text);
    }
}

// Each writer sets values of its own, and one value all of them share, reading it back between
// writes; none of the values may be lost, whether the writers are processes or threads (the lock
// must order threads of one process as well).
TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing)
{
    constexpr int kWriters = 2;
    constexpr int kValuesEach = 12;
    // Each call opens its own store, so writers coordinate only through the file and its lock.
    auto writeMany = [this](int writer) {
        RegistryStore store(file_);
        bool ok = true;
        for (int i = 0; i < kValuesEach; ++i) {
            ok = ok && store.SetValue(kZynKey, RegValue::Dword("W" + std::to_string(writer) + "_" + std::to_string(i),
                                                               static_cast<std::uint32_t>(i)));
            RegValue shared;
            // Every writer overwrites Shared, so only the success of each write and read is
            // checked, not the value left behind.
            ok = ok && store.SetValue(kZynKey, RegValue::Dword("Shared", static_cast<std::uint32_t>(writer)));
            ok = ok && store.QueryValue(kZynKey, "Shared", &shared);
        }
        return ok;
    };
    for (const bool processes : {true, false}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        // Each mode starts without a file, so the counts reflect only that run.
        std::filesystem::remove(file_);
        if (processes) {
            pid_t children[kWriters];
            for (int writer = 0; writer < kWriters; ++writer) {
                children[writer] = fork();
                ASSERT_GE(children[writer], 0);
                if (children[writer] == 0) {
                    _exit(writeMany(writer) ? 0 : 1);
                }
            }
            for (pid_t child : children) {
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        } else {
            bool ok[kWriters] = {};
            std::vector<std::thread> threads;
            for (int writer = 0; writer < kWriters; ++writer) {
                threads.emplace_back([&, writer] { ok[writer] = writeMany(writer); });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            EXPECT_TRUE(ok[0] && ok[1]);
        }
        // Expects 24 numbered values plus the one Shared value.
        ExpectAllValues(kWriters, kValuesEach);
    }
}

}  // namespace
}  // namespace zyn
