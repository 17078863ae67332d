/*
 * Runs zynctl's RunZynCtl inside one process against a temporary machine root and a fake driver,
 * then checks exit codes, the out and err text, and the requests the driver received. SetUp
 * registers the emulated volumes before building the drive table, so drive paths resolve against
 * them. A test fills answers_ by control code before calling Serve, and Run captures both streams
 * in memory. Tests that never call Serve exercise the path where the driver is missing. Requests()
 * shows which commands reached the driver and with which input bytes.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZynIfc.h"
#include "control/zyncontrol.h"
#include "fakedriver.h"
#include "ifcinternal.h"
#include "um/winreg.h"
#include "zynctl.h"
#include "zyn/root.h"

namespace {

using ifctest::Answer;
using ifctest::Request;

// Little-endian UTF-16 bytes plus a two-byte NUL, so a name of n units gives 2n+2 bytes. This is
// the form in which the library sends names to the driver.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& text)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The raw bytes of a record, used as the driver's output buffer.
template <class Record>
std::vector<std::uint8_t> Bytes(const Record& record)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(p, p + sizeof(record));
}

// A machine root whose C: is / (NTFS) and D: is the root directory on FAT32, with a fake driver
// that answers every code from a table the test fills.
class ZynCtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the array itself becomes the directory name.
        char pattern[] = "/tmp/zyn-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        // EnsureRoot returns an empty string on success, so any text it returns is an error.
        ASSERT_EQ(zyn::EnsureRoot(), "");
        AddVolume(u"C", "/", u"NTFS");
        AddVolume(u"D", root_ + "/fat", u"FAT32");
        // The drive table is built after both volumes are in the registry, so that it includes
        // them.
        zynifc::BuildDriveTable();
    }
    void TearDown() override
    {
        // The fake driver is stopped before the root is reset and its directory removed.
        driver_.Stop();
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    void AddVolume(const std::u16string& letter, const std::string& directory, const std::u16string& fileSystem)
    {
        HKEY key = nullptr;
        std::u16string path = u"HARDWARE\\EmulatedMachine\\Volumes\\" + letter;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Each byte becomes one UTF-16 unit, so this widening is only correct for ASCII
        // directories.
        std::u16string dir(directory.begin(), directory.end());
        RegSetValueExW(key, u"Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                       static_cast<DWORD>(dir.size() * 2 + 2));
        RegSetValueExW(key, u"FileSystem", 0, REG_SZ, reinterpret_cast<const BYTE*>(fileSystem.c_str()),
                       static_cast<DWORD>(fileSystem.size() * 2 + 2));
        RegCloseKey(key);
    }
    // Serves the fake driver; answers_ maps codes to answers (success with no output otherwise).
    void Serve()
    {
        // Start returns an empty string on success. Codes with no entry in answers_ get a default
        // Answer.
        ASSERT_EQ(driver_.Start([this](const Request& request) {
                      auto found = answers_.find(request.code);
                      return found == answers_.end() ? Answer{} : found->second;
                  }),
                  "");
    }
    // The arguments exclude the program name; RunZynCtl treats the first one as an option or the
    // command.
    int Run(std::vector<std::string> args)
    {
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        FILE* out = open_memstream(&outText, &outSize);
        FILE* err = open_memstream(&errText, &errSize);
        int code = zyn::ctl::RunZynCtl(args, out, err);
        // The streams are closed first so that outText and outSize hold the final buffer. The
        // buffers are then copied and freed.
        fclose(out);
        fclose(err);
        out_.assign(outText, outSize);
        err_.assign(errText, errSize);
        free(outText);
        free(errText);
        return code;
    }
    std::string root_;
    ifctest::FakeDriver driver_;
    std::map<std::uint32_t, Answer> answers_;
    std::string out_;
    std::string err_;
};

TEST_F(ZynCtl, HelpUsageAndBadCommandLines)
{
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_EQ(out_, zyn::ctl::UsageText());
    // With no command, the usage goes to err and the exit code is the usage one.
    EXPECT_EQ(Run({}), zyn::ctl::kExitUsage);
    EXPECT_EQ(err_, zyn::ctl::UsageText());
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"frobnicate"}, "zynctl: unknown command frobnicate (zynctl --help lists them)\n"},
        {{"--bogus", "state"}, "zynctl: unknown option --bogus\n"},
        {{"--root"}, "zynctl: --root needs a directory\n"},
        {{"state", "extra"}, "zynctl: state: expected 0 operand(s), got 1\n"},
        {{"stats", "--xml"}, "zynctl: stats: unknown option --xml\n"},
        {{"track"}, "zynctl: track: expected 1 operand(s), got 0\n"},
        {{"track", "/srv/a.img", "--policy"}, "zynctl: --policy needs a value\n"},
        {{"track", "/srv/a.img", "--policy", "3"},
         "zynctl: policy 3 is not valid: it must be below 256 with exactly one level bit of 0x1 (write-back), 0x2 "
         "(write-through) or 0x4 (pass-through)\n"},
        {{"track", "/srv/a.img", "--policy", "0x104"}, ""},
        {{"track", "/srv/a.img", "--policy", "eleven"}, "zynctl: policy eleven is not a number\n"},
        {{"track", "C:\\" + std::string(256, 'x')},
         "zynctl: name C:\\" + std::string(256, 'x') + " is 259 UTF-16 units long; the driver takes at most 258\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args), zyn::ctl::kExitUsage) << c.args[0];
        if (!c.error.empty()) {
            EXPECT_EQ(err_, c.error);
        }
    }
    // None of these command lines gets as far as a driver request.
    EXPECT_TRUE(driver_.Requests().empty());
}

TEST_F(ZynCtl, WithoutTheDriverCommandsSaySoAndExitThree)
{
    // Even the exclusions command, which needs no driver request, probes the driver first, so
    // every command reports the missing control device the same way.
    for (const char* command : {"state", "stats", "list", "flush", "open", "reset", "exclusions"}) {
        EXPECT_EQ(Run({"--root", root_, command}), zyn::ctl::kExitNoDriver) << command;
        EXPECT_EQ(err_, "zynctl: cannot open \\\\.\\ZynCache under the root " + root_ +
                            ": The system cannot find the file specified. (2); is the driver host zyncached running "
                            "for this root?\n")
            << command;
    }
    // flush --sync opens no handle of its own. The library's ERROR_FILE_NOT_FOUND is still mapped
    // to the no-driver exit.
    EXPECT_EQ(Run({"flush", "--sync"}), zyn::ctl::kExitNoDriver);
}

TEST_F(ZynCtl, StateNamesTheEngineStateAndLinks)
{
    // These answer bytes must read as a running engine with state 2, an unlinked file-system
    // filter and a linked disk filter.
    answers_[IOCTL_ZYN_GET_CACHE_STATE] = Answer{0, {102, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0}, -1};
    Serve();
    ASSERT_EQ(Run({"state"}), 0) << err_;
    EXPECT_EQ(out_,
              "engine:             running (2)\n"
              "file-system filter: not linked\n"
              "disk filter:        linked\n");
}

TEST_F(ZynCtl, StatisticsAsTableAndJson)
{
    StatisticsRecord record{};
    record.StatsVersion = StatisticsVersion;
    // A negative value checks that S32 fields print signed.
    record.ActiveTags = -3;
    // This value spans both 32-bit halves: 0x100000005 is 4294967296 + 5 = 4294967301, which tests
    // that the halves are joined high to low.
    Counter64Set(&record.ReadHitBytes, 0x100000005ull);
    for (int i = 0; i < 8; ++i) {
        record.CompressionsByBlocks[i] = static_cast<std::uint32_t>(i + 1);
    }
    record.ReadWriteIrpsNotTracked = 77;
    answers_[IOCTL_ZYN_GET_STATISTICS] = Answer{0, Bytes(record), -1};
    Serve();
    ASSERT_EQ(Run({"stats"}), 0) << err_;
    // Table rows put the name left-aligned in 34 columns, then one space, then the value
    // right-aligned in 20.
    EXPECT_NE(out_.find("ActiveTags                                           -3\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("ReadHitBytes                                 4294967301\n"), std::string::npos);
    EXPECT_NE(out_.find("CompressionsByBlocks[7]                               8\n"), std::string::npos);
    ASSERT_EQ(Run({"stats", "--json"}), 0) << err_;
    // The first 24 characters are exactly the opening brace and the first field.
    EXPECT_EQ(out_.substr(0, 24), "{\n  \"StatsVersion\": 22,\n");
    EXPECT_NE(out_.find("  \"ReadHitBytes\": 4294967301,\n"), std::string::npos);
    // In JSON an array field prints on one line, whereas the table prints one row per element.
    EXPECT_NE(out_.find("  \"CompressionsByBlocks\": [1, 2, 3, 4, 5, 6, 7, 8],\n"), std::string::npos);
    // The last field has no trailing comma before the closing brace.
    EXPECT_NE(out_.find("  \"ReadWriteIrpsNotTracked\": 77\n}\n"), std::string::npos);
    EXPECT_EQ(driver_.Requests().back().outputLength, 472u);
}

TEST_F(ZynCtl, ParametersAsJson)
{
    ParametersRecord record{};
    record.ParametersVersion = ParametersVersionCurrent;
    record.PolicyKord = 0x11;
    // 0x200000000 is 8589934592, a U64 parameter above 32 bits, and it is the last field, so no
    // comma follows it.
    Counter64Set(&record.HighRangeBytes, 0x200000000ull);
    answers_[IOCTL_ZYN_GET_PARAMETERS] = Answer{0, Bytes(record), -1};
    Serve();
    ASSERT_EQ(Run({"params", "--json"}), 0) << err_;
    EXPECT_NE(out_.find("  \"PolicyKord\": 17,\n"), std::string::npos);
    EXPECT_NE(out_.find("  \"HighRangeBytes\": 8589934592\n}\n"), std::string::npos);
    EXPECT_EQ(err_, "");
}

TEST_F(ZynCtl, TrackTurnsLinuxPathsIntoDrivePaths)
{
    Serve();
    // The path is normalized lexically to /srv/vm1.img. Since C: is /, it becomes C:\srv\vm1.img.
    ASSERT_EQ(Run({"track", "/srv/../srv/vm1.img"}), 0) << err_;
    EXPECT_EQ(out_, "tracking C:\\srv\\vm1.img\n");
    ASSERT_EQ(Run({"track", "C:\\data\\db.mdf", "--policy", "0x12"}), 0) << err_;
    EXPECT_EQ(out_, "tracking C:\\data\\db.mdf with policy 0x12\n");
    ASSERT_EQ(Run({"untrack", "/srv/vm1.img"}), 0) << err_;
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_START_TRACKING);
    EXPECT_EQ(requests[0].input, Utf16Bytes(u"C:\\srv\\vm1.img"));
    EXPECT_EQ(requests[1].code, IOCTL_ZYN_START_TRACKING_WITH_POLICY);
    // The request with a policy carries the policy in its first input byte.
    EXPECT_EQ(requests[1].input[0], 0x12);
    EXPECT_EQ(requests[2].code, IOCTL_ZYN_STOP_TRACKING);

    driver_.ClearRequests();
    std::filesystem::create_directories(root_ + "/fat");
    // D: maps to root_/fat on FAT32, so the name is only noted: the library answers success
    // without sending any request.
    ASSERT_EQ(Run({"track", root_ + "/fat/x.dat"}), 0);
    EXPECT_EQ(err_, "zynctl: note: D:\\x.dat is not on a local NTFS drive; it is not sent to the driver\n");
    EXPECT_TRUE(driver_.Requests().empty());
}

TEST_F(ZynCtl, DriverRefusalsExitOneWithTheSystemText)
{
    // The fake driver's status codes come back as the system texts for Win32 errors 87 and 1, and
    // the exit code is 1.
    answers_[IOCTL_ZYN_STOP_TRACKING] = Answer{ifctest::kStatusInvalidParameter, {}, 0};
    answers_[IOCTL_ZYN_FLUSH_CACHE] = Answer{ifctest::kStatusInvalidDeviceRequest, {}, 0};
    Serve();
    EXPECT_EQ(Run({"untrack", "C:\\a"}), zyn::ctl::kExitFailed);
    EXPECT_EQ(err_, "zynctl: untrack C:\\a: The parameter is incorrect. (87)\n");
    EXPECT_EQ(Run({"flush"}), zyn::ctl::kExitFailed);
    EXPECT_EQ(err_, "zynctl: flush: Incorrect function. (1)\n");
    // reset has no answer entry, so it gets the default success.
    EXPECT_EQ(Run({"reset"}), 0);
    EXPECT_EQ(driver_.Requests().back().code, IOCTL_ZYN_RESET_TRACKED_FILES);
}

TEST_F(ZynCtl, ListAndOpenFiles)
{
    // Each entry is a UTF-16 name with its NUL, then a 16-bit policy word, then two zero bytes.
    // Four zero bytes end the list.
    std::vector<std::uint8_t> tracked;
    for (auto [name, word] : {std::pair<std::u16string, std::uint16_t>{u"C:\\srv\\vm1.img", 0x11},
                              {u"C:\\data\\", 0x1002}}) {
        auto bytes = Utf16Bytes(name);
        tracked.insert(tracked.end(), bytes.begin(), bytes.end());
        tracked.push_back(static_cast<std::uint8_t>(word & 0xFF));
        tracked.push_back(static_cast<std::uint8_t>(word >> 8));
        tracked.push_back(0);
        tracked.push_back(0);
    }
    tracked.insert(tracked.end(), 4, 0);
    answers_[IOCTL_ZYN_GET_TRACKED_FILES] = Answer{0, tracked, -1};
    std::vector<std::uint8_t> open;
    auto name = Utf16Bytes(u"C:\\srv\\vm1.img");
    // Six little-endian 32-bit words come before the name. The last is the name's byte length
    // including its NUL.
    for (std::uint32_t value : {0u, 12u, 0x11u, 1u, 0xabcu, static_cast<std::uint32_t>(name.size())}) {
        for (int i = 0; i < 4; ++i) {
            open.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    open.insert(open.end(), name.begin(), name.end());
    answers_[IOCTL_ZYN_GET_OPEN_FILES] = Answer{0, open, -1};
    Serve();
    ASSERT_EQ(Run({"list"}), 0) << err_;
    EXPECT_EQ(out_, "0x11 file C:\\srv\\vm1.img\n0x02 dir  C:\\data\\\n");
    ASSERT_EQ(Run({"open", "--skip-passthrough"}), 0) << err_;
    EXPECT_EQ(out_, "0000 0012  11  1      abc C:\\srv\\vm1.img\n");
    // --skip-passthrough reaches the driver as TRUE in a 32-bit little-endian input.
    EXPECT_EQ(driver_.Requests().back().input, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(ZynCtl, ExclusionChecksWithAListFile)
{
    Serve();
    std::string list = root_ + "/list.lst";
    // Writes a list file whose single name, tmp, the exclusions command prints back.
    std::ofstream(list, std::ios::binary) << std::string("\xFF\xFEt\0m\0p\0\r\0\n\0", 12);
    // Matching ignores case: TMP in the path is excluded by the name tmp. Any excluded name makes
    // the exit code 5.
    EXPECT_EQ(Run({"check", "--list", list, "/work/TMP/a.dat", "/work/data/b.dat"}), zyn::ctl::kExitExcluded);
    EXPECT_EQ(out_, "excluded C:\\work\\TMP\\a.dat\naccepted C:\\work\\data\\b.dat\n");
    EXPECT_EQ(Run({"exclusions", "--list", list}), 0);
    EXPECT_EQ(out_, "tmp\n");
    // An excluded file is reported without sending any tracking request.
    EXPECT_EQ(Run({"accelerate", "--list", list, "/work/tmp/c.dat"}), zyn::ctl::kExitExcluded);
    EXPECT_EQ(out_, "excluded C:\\work\\tmp\\c.dat: not accelerated\n");
    EXPECT_TRUE(driver_.Requests().empty());
    // An accepted file sends exactly one request.
    EXPECT_EQ(Run({"accelerate", "--list", list, "/work/data/c.dat"}), 0);
    EXPECT_EQ(driver_.Requests().size(), 1u);

    // A list file that cannot be read gives exit 4, and the message names the path as typed.
    EXPECT_EQ(Run({"check", "--list", root_ + "/absent.lst", "x"}), zyn::ctl::kExitFile);
    EXPECT_EQ(err_, "zynctl: cannot read the exclusion list " + root_ +
                        "/absent.lst: The system cannot find the file specified. (2)\n");
}

TEST_F(ZynCtl, EventsShowTheLibrarysWarnings)
{
    Serve();
    // Building the default filter without a located list leaves no names and logs a warning under
    // the ZynIfc source.
    EXPECT_EQ(Run({"exclusions"}), 0) << "the default list is not located: empty, with a warning";
    EXPECT_EQ(out_, "");
    ASSERT_EQ(Run({"events", "--source", "ZynIfc"}), 0) << err_;
    EXPECT_NE(out_.find("  ZynIfc  0x80070001  Warning\n"
                        "  The ZYN Client Interface could not determine the name of default Exclusion file.  The "
                        "system cannot find the file specified.\n"),
              std::string::npos)
        << out_;
    // Filtering by source is exact, so the ZynCache entries, of which there are none here, print
    // nothing.
    ASSERT_EQ(Run({"events", "--source", "ZynCache"}), 0);
    EXPECT_EQ(out_, "");
}

}  // namespace
