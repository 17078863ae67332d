/*
 * Tests the library's exported driver calls against the fake control device. They compare the
 * bytes each call sends with the expected layouts and check what the caller gets back. Names off
 * local NTFS drives, bad arguments and over-long names are answered or refused before any request
 * goes out. The tracked-files and open-file lists are read through retried requests whose output
 * sizes the tests record, and the answers are parsed into blocks the caller frees with the
 * matching free calls. Allocation failures are injected through the test hook to show that each
 * list call fails and leaves nothing behind.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZynIfc.h"
#include "control/zyncontrol.h"
#include "ifcfixture.h"

namespace ifctest {
namespace {

using DriverExports = IfcTest;

// Answers success with no output; its information of -1 reports zero bytes.
Answer Succeed(const Request&) { return Answer{}; }

// The NameRecord bytes the library must send: policy, length with the NUL, the name, its NUL and
// the two bytes the input length (length + 8) takes past the record.
std::vector<std::uint8_t> NameRecordBytes(std::uint32_t policy, const std::u16string& name)
{
    std::vector<std::uint8_t> bytes;
    AppendU32(&bytes, policy);
    // The length counts bytes including the NUL. C:\vm\disk.img has 14 units, so the length is 30
    // and the whole record is 4 + 2 + 30 + 2 = 38 bytes.
    std::uint16_t length = static_cast<std::uint16_t>(2 * name.size() + 2);
    bytes.push_back(static_cast<std::uint8_t>(length & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    auto text = Utf16Bytes(name, true);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

TEST_F(DriverExports, NamesOffLocalNtfsDrivesAreNotSentAndAnswerTrue)
{
    HANDLE driver = Serve(Succeed);
    // Each name fails the drive rule. A and B never pass, D is FAT32, the UNC name, the rooted
    // name and '?' have no drive letter, Q has no volume, and the empty name's first character is
    // its NUL.
    const char16_t* names[] = {u"A:\\x.dat", u"b:\\x.dat", u"D:\\x.dat", u"\\\\server\\share\\x.dat",
                               u"\\x.dat", u"?:\\x.dat", u"Q:\\absent.dat", u""};
    // Both the plain form and the policy form answer TRUE for every name without sending anything.
    for (const char16_t* name : names) {
        SetLastError(0);
        EXPECT_TRUE(ZynStartTrackingFile(driver, name)) << std::string(name, name + std::char_traits<char16_t>::length(name));
        EXPECT_TRUE(ZynStartTrackingFile2(driver, name, PolicyWriteBack));
    }
    EXPECT_TRUE(driver_.Requests().empty()) << "nothing reaches the driver";

    // NTFS drives pass, whatever the case of the letter or of the file-system name.
    EXPECT_TRUE(ZynStartTrackingFile(driver, u"c:\\data\\x.dat"));
    EXPECT_TRUE(ZynStartTrackingFile(driver, u"E:\\y.dat"));
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_START_TRACKING);
    // The plain start sends the bare name, not a record, and asks for no output.
    EXPECT_EQ(requests[0].input, Utf16Bytes(u"c:\\data\\x.dat", true)) << "the name and its NUL";
    EXPECT_EQ(requests[0].outputLength, 0u);
    EXPECT_EQ(requests[1].input, Utf16Bytes(u"E:\\y.dat", true));
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, NameRecordsAreSentByteForByte)
{
    HANDLE driver = Serve(Succeed);
    // 0xF4 goes through unchanged as the policy field, while stop records carry policy 0.
    ASSERT_TRUE(ZynStartTrackingFile2(driver, u"C:\\vm\\disk.img", 0xF4));
    ASSERT_TRUE(ZynStopTrackingFile(driver, u"C:\\vm\\disk.img"));
    ASSERT_TRUE(ZynStopTrackingFile(driver, u"\\\\server\\share\\x.dat")) << "stop has no drive rule";
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_START_TRACKING_WITH_POLICY);
    EXPECT_EQ(requests[0].input, NameRecordBytes(0xF4, u"C:\\vm\\disk.img"));
    EXPECT_EQ(requests[0].input.size(), 2 * 14 + 2 + 8u);
    EXPECT_EQ(requests[1].code, IOCTL_ZYN_STOP_TRACKING);
    EXPECT_EQ(requests[1].input, NameRecordBytes(0, u"C:\\vm\\disk.img"));
    EXPECT_EQ(requests[2].input, NameRecordBytes(0, u"\\\\server\\share\\x.dat"));
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, NameRecordNamesAreLimitedTo259UnitsWithTheirNul)
{
    HANDLE driver = Serve(Succeed);
    // tooLong, at 259 units, is one unit past the limit.
    std::u16string longest = u"C:\\" + std::u16string(255, u'a');  // 258 units and the NUL
    std::u16string tooLong = longest + u"b";
    ASSERT_TRUE(ZynStartTrackingFile2(driver, longest.c_str(), PolicyWriteThrough));
    ASSERT_TRUE(ZynStopTrackingFile(driver, longest.c_str()));
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].input, NameRecordBytes(PolicyWriteThrough, longest));
    // The record length is 2 * 258 + 2 = 518 bytes, and the input is 8 bytes more, 526.
    EXPECT_EQ(requests[1].input.size(), 2 * 258 + 2 + 8u);

    driver_.ClearRequests();
    // Both start and stop refuse tooLong with ERROR_INVALID_PARAMETER and send nothing.
    for (bool stop : {false, true}) {
        SetLastError(0);
        BOOL result = stop ? ZynStopTrackingFile(driver, tooLong.c_str())
                           : ZynStartTrackingFile2(driver, tooLong.c_str(), PolicyWriteBack);
        EXPECT_FALSE(result);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(driver_.Requests().empty());
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, BadArgumentsFailWithoutCallingTheDriver)
{
    HANDLE driver = Serve(Succeed);
    std::uint8_t buffer[472];
    ZYN_TRACKED_FILES* list = nullptr;
    // Lambdas without captures convert to plain function pointers, so each case is one row with
    // its label.
    struct Case {
        const char* what;
        BOOL (*call)(HANDLE, std::uint8_t*);
    } cases[] = {
        {"statistics, size 0", [](HANDLE h, std::uint8_t* b) { return ZynGetStatistics(h, b, 0); }},
        {"statistics, null buffer", [](HANDLE h, std::uint8_t*) { return ZynGetStatistics(h, nullptr, 472); }},
        {"parameters, size 0", [](HANDLE h, std::uint8_t* b) { return ZynGetParameters(h, b, 0); }},
        {"parameters, null buffer", [](HANDLE h, std::uint8_t*) { return ZynGetParameters(h, nullptr, 200); }},
        {"cache state, null buffer", [](HANDLE h, std::uint8_t*) { return ZynGetCacheStateInfo(h, nullptr, 12); }},
        {"start, null name", [](HANDLE h, std::uint8_t*) { return ZynStartTrackingFile(h, nullptr); }},
        {"start 2, null name", [](HANDLE h, std::uint8_t*) { return ZynStartTrackingFile2(h, nullptr, 1); }},
        {"stop, null name", [](HANDLE h, std::uint8_t*) { return ZynStopTrackingFile(h, nullptr); }},
        {"open files, null out", [](HANDLE h, std::uint8_t*) { return ZynGetOpenFileList(h, FALSE, nullptr); }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call(driver, buffer)) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    // For a null out pointer only the FALSE result is checked here; the last error is not
    // compared.
    EXPECT_FALSE(ZynGetTrackedFiles(driver, nullptr));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(driver_.Requests().empty());
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, RecordsAreCopiedUpToTheCallersSize)
{
    std::vector<std::uint8_t> statistics(472);
    // Byte i holds i * 7 + 1 modulo 256 (1, 8, 15 and so on), so a shifted copy would not match.
    for (std::size_t i = 0; i < statistics.size(); ++i) {
        statistics[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    HANDLE driver = Serve([&](const Request& request) {
        Answer answer;
        if (request.code == IOCTL_ZYN_GET_STATISTICS) {
            answer.output = statistics;
        } else if (request.code == IOCTL_ZYN_GET_CACHE_STATE) {
            if (request.outputLength < 12) {
                answer.status = kStatusBufferTooSmall;
                answer.information = 0;
            } else {
                answer.output = {102, 0, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0};
            }
        }
        return answer;
    });
    std::vector<std::uint8_t> buffer(200, 0xEE);
    // The request asks for the caller's 100 bytes and the fake cuts its 472 bytes to that. The
    // 0xEE byte at index 100 shows that the library copies no more.
    ASSERT_TRUE(ZynGetStatistics(driver, buffer.data(), 100));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, statistics.begin()));
    EXPECT_EQ(buffer[100], 0xEE) << "nothing past the caller's size";
    EXPECT_EQ(driver_.Requests().back().outputLength, 100u);

    CacheStateInfo state{};
    ASSERT_TRUE(ZynGetCacheStateInfo(driver, &state, sizeof(state)));
    EXPECT_EQ(state.Signature, CacheStateSignature);
    EXPECT_EQ(state.EngineState, EngineRunning);
    // An 8-byte buffer draws STATUS_BUFFER_TOO_SMALL from the fake, and the library reports it as
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(ZynGetCacheStateInfo(driver, &state, 8));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, SynchronousFlushOpensItsOwnHandle)
{
    // Before Start the root has no device, so the flush fails with ERROR_FILE_NOT_FOUND and
    // opening the driver fails too.
    SetLastError(0);
    EXPECT_FALSE(ZynRequestSynchFlush()) << "no driver";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ZynOpenDriver(), INVALID_HANDLE_VALUE);

    ASSERT_EQ(driver_.Start(Succeed), "");
    // The flush opens its own handle, so the test has no handle to close.
    EXPECT_TRUE(ZynRequestSynchFlush());
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_FLUSH_CACHE);
    EXPECT_TRUE(requests[0].input.empty());
    EXPECT_EQ(requests[0].outputLength, 0u);
}

// A driver holding the given tracked-files buffer: it answers STATUS_BUFFER_TOO_SMALL with the
// size needed while the output is short.
Responder TrackedFiles(std::vector<std::uint8_t> list)
{
    // The list is captured by value, so the responder keeps its own copy after the argument is
    // gone.
    return [list](const Request& request) {
        Answer answer;
        if (request.code != IOCTL_ZYN_GET_TRACKED_FILES) {
            answer.status = kStatusInvalidDeviceRequest;
        } else if (request.outputLength < list.size()) {
            answer.status = kStatusBufferTooSmall;
            // The needed size comes back as information, with no output.
            answer.information = static_cast<std::int64_t>(list.size());
        } else {
            answer.output = list;
        }
        return answer;
    };
}

// Builds the name, its NUL, the policy low byte first and two zero bytes: C:\a makes 8 + 2 + 2 + 2
// = 14 bytes.
std::vector<std::uint8_t> TrackedEntry(const std::u16string& name, std::uint16_t policy)
{
    auto bytes = Utf16Bytes(name, true);
    bytes.push_back(static_cast<std::uint8_t>(policy & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(policy >> 8));
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

TEST_F(DriverExports, AnEmptyTrackedListHasCountZero)
{
    // An empty list fits the first 4096-byte request, so a single request gives Count 0.
    HANDLE driver = Serve(TrackedFiles({}));
    ZYN_TRACKED_FILES* list = nullptr;
    ASSERT_TRUE(ZynGetTrackedFiles(driver, &list));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count, 0u);
    ZynFreeTrackedFilesBuffer(list);
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].outputLength, 4096u);
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, TrackedListGrowsByPagesAndPointsIntoTheAnswer)
{
    std::vector<std::uint8_t> list;
    std::vector<std::u16string> names;
    // Names of 17, 18 and 19 units make entries of 40, 42 and 44 bytes. So 10 * 40 + 90 * 42 + 160
    // * 44 + 4 = 11224 bytes, between two and three pages.
    for (int i = 0; i < 260; ++i) {
        char16_t name[32];
        for (int j = 0; j < 32; ++j) {
            // The array is zeroed so that the name built from it ends right after the copied text.
            name[j] = 0;
        }
        std::string text = "C:\\data\\file" + std::to_string(i) + ".dat";
        std::copy(text.begin(), text.end(), name);
        names.emplace_back(name);
        auto entry = TrackedEntry(names.back(), static_cast<std::uint16_t>(i % 2 ? 0x1002 : 0x11));
        list.insert(list.end(), entry.begin(), entry.end());
    }
    // Four zero bytes close the list.
    list.insert(list.end(), 4, 0);
    ASSERT_GT(list.size(), 8192u);
    ASSERT_LT(list.size(), 12288u);
    HANDLE driver = Serve(TrackedFiles(list));
    ZYN_TRACKED_FILES* result = nullptr;
    ASSERT_TRUE(ZynGetTrackedFiles(driver, &result));
    ASSERT_EQ(result->Count, 260u);
    for (std::size_t i = 0; i < 260; ++i) {
        EXPECT_EQ(std::u16string(result->Files[i].Name), names[i]);
        EXPECT_EQ(result->Files[i].Policy[0], i % 2 ? 0x1002 : 0x11);
        EXPECT_EQ(result->Files[i].Policy[1], 0);
    }
    ZynFreeTrackedFilesBuffer(result);
    std::vector<std::uint32_t> sizes;
    for (const Request& request : driver_.Requests()) {
        sizes.push_back(request.outputLength);
    }
    // Each short answer adds one 4096-byte page: 4096 and 8192 are too small for 11224 bytes, and
    // 12288 fits.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4096, 8192, 12288}));
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, TrackedListFailuresOtherThanShortBuffersEndTheCall)
{
    HANDLE driver = Serve([](const Request&) { return Answer{kStatusInvalidDeviceRequest, {}, 0}; });
    // A non-null junk value shows that the call sets the out pointer to null when it fails.
    ZYN_TRACKED_FILES* list = reinterpret_cast<ZYN_TRACKED_FILES*>(&driver);
    EXPECT_FALSE(ZynGetTrackedFiles(driver, &list));
    // STATUS_INVALID_DEVICE_REQUEST becomes ERROR_INVALID_FUNCTION, and the request is not
    // retried.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(driver_.Requests().size(), 1u);
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, ATrackedAnswerWithoutItsEndIsReadOnlyToItsLastWholeEntry)
{
    // The answer is one whole entry, then a name with no policy and no closing zeros.
    auto list = TrackedEntry(u"C:\\a", 1);
    auto cut = Utf16Bytes(u"C:\\b", true);  // a name without its policy
    list.insert(list.end(), cut.begin(), cut.end());
    HANDLE driver = Serve(TrackedFiles(list));
    ZYN_TRACKED_FILES* result = nullptr;
    ASSERT_TRUE(ZynGetTrackedFiles(driver, &result));
    ASSERT_EQ(result->Count, 1u);
    EXPECT_EQ(std::u16string(result->Files[0].Name), u"C:\\a");
    ZynFreeTrackedFilesBuffer(result);
    ZynCloseDriver(driver);
}

std::vector<std::uint8_t> OpenFileEntry(std::uint32_t number, std::uint32_t bucket, std::uint32_t policy,
                                        std::uint32_t opens, std::uint32_t key, const std::u16string& name)
{
    std::vector<std::uint8_t> bytes;
    auto text = Utf16Bytes(name, true);
    for (std::uint32_t value : {number, bucket, policy, opens, key, static_cast<std::uint32_t>(text.size())}) {
        AppendU32(&bytes, value);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// A driver with an open-file list that it cuts at the last whole entry fitting the output.
Responder OpenFiles(std::vector<std::vector<std::uint8_t>> entries)
{
    return [entries](const Request& request) {
        Answer answer;
        // A request with the wrong code, no 4-byte flag or no room for output fails with the
        // invalid-parameter status.
        if (request.code != IOCTL_ZYN_GET_OPEN_FILES || request.input.size() < 4 || request.outputLength == 0) {
            answer.status = kStatusInvalidParameter;
            return answer;
        }
        for (const auto& entry : entries) {
            if (answer.output.size() + entry.size() > request.outputLength) {
                break;
            }
            answer.output.insert(answer.output.end(), entry.begin(), entry.end());
        }
        return answer;
    };
}

TEST_F(DriverExports, OpenFilesAreFormattedOneLinePerFile)
{
    // Fields print as %04u %04u %3x %2u %8x. Bucket 17 prints as 0017, policy 0x11 as a space and
    // 11, key 0x10 as six spaces and 10, and each line ends in CR LF.
    HANDLE driver = Serve(OpenFiles({OpenFileEntry(0, 17, 0x11, 2, 0x8123abcd, u"C:\\vm\\disk.img"),
                                     OpenFileEntry(1, 4098, 4, 1, 0x10, u"\\Device\\Disk7")}));
    WCHAR* text = nullptr;
    ASSERT_TRUE(ZynGetOpenFileList(driver, TRUE, &text));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"0000 0017  11  2 8123abcd C:\\vm\\disk.img\r\n"
                                    u"0001 4098   4  1       10 \\Device\\Disk7\r\n");
    ZynFreeOpenFileList(text);
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].input, (std::vector<std::uint8_t>{1, 0, 0, 0})) << "the skip flag";
    EXPECT_EQ(requests[0].outputLength, 8192u);
    // The two entries are 24 + 30 and 24 + 28 bytes, 106 in all. The 212-byte retry gets 106 bytes
    // again, and the calls stop there.
    std::uint32_t first = (24 + 30) + (24 + 28);
    EXPECT_EQ(requests[1].outputLength, 2 * first) << "asked again with twice the bytes returned";
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, OpenFileListGrowsUntilAnAnswerStopsGrowing)
{
    std::vector<std::vector<std::uint8_t>> entries;
    std::u16string expected;
    // Entries are 78, 80 and 82 bytes for one-, two- and three-digit numbers, 16180 bytes in all.
    for (std::uint32_t i = 0; i < 200; ++i) {
        std::string name = "C:\\srv\\images\\volume-" + std::to_string(i) + ".img";
        std::u16string wide(name.begin(), name.end());
        entries.push_back(OpenFileEntry(i, i * 3, 1, 1, i, wide));
        char head[64];
        std::snprintf(head, sizeof(head), "%04u %04u %3x %2u %8x ", i, i * 3, 1u, 1u, i);
        std::string line = head;
        expected += std::u16string(line.begin(), line.end()) + wide + u"\r\n";
    }
    // The 8192-byte request gets 102 entries, 8144 bytes. The 16288-byte retry gets all 16180
    // bytes, and the third request, 32360 bytes, gets 16180 again and ends the loop.
    HANDLE driver = Serve(OpenFiles(entries));
    WCHAR* text = nullptr;
    ASSERT_TRUE(ZynGetOpenFileList(driver, FALSE, &text));
    EXPECT_EQ(std::u16string(text), expected);
    ZynFreeOpenFileList(text);
    auto requests = driver_.Requests();
    ASSERT_GE(requests.size(), 3u);
    // FALSE is sent as the 32-bit flag 0.
    EXPECT_EQ(requests[0].input, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, AnEmptyOpenFileListIsAnEmptyText)
{
    HANDLE driver = Serve(OpenFiles({}));
    WCHAR* text = nullptr;
    ASSERT_TRUE(ZynGetOpenFileList(driver, FALSE, &text));
    // The text is an empty string, not null.
    EXPECT_EQ(text[0], 0);
    ZynFreeOpenFileList(text);
    EXPECT_EQ(driver_.Requests().size(), 1u) << "an empty answer is not asked again";
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, AFailedOpenFileRequestFailsTheCall)
{
    HANDLE driver = Serve([](const Request&) { return Answer{kStatusInvalidParameter, {}, 0}; });
    // STATUS_INVALID_PARAMETER becomes ERROR_INVALID_PARAMETER, and the preset junk pointer is
    // cleared.
    WCHAR* text = reinterpret_cast<WCHAR*>(&driver);
    EXPECT_FALSE(ZynGetOpenFileList(driver, FALSE, &text));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(text, nullptr);
    ZynCloseDriver(driver);
}

TEST_F(DriverExports, SimpleRequestsCarryNoBuffers)
{
    HANDLE driver = Serve(Succeed);
    ASSERT_TRUE(ZynFlushCache(driver));
    ASSERT_TRUE(ZynResetTrackedFileDatabase(driver));
    auto requests = driver_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, IOCTL_ZYN_FLUSH_CACHE);
    EXPECT_EQ(requests[1].code, IOCTL_ZYN_RESET_TRACKED_FILES);
    for (const Request& request : requests) {
        EXPECT_TRUE(request.input.empty());
        EXPECT_EQ(request.outputLength, 0u);
    }
    ZynCloseDriver(driver);
    // The invalid handle value fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(ZynFlushCache(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DriverExports, AllocationFailuresFailTheListsWithNothingLeft)
{
    auto list = TrackedEntry(u"C:\\a", 1);
    // The tracked list is one 14-byte entry and its four closing zeros. The open entry is 24 + 10
    // = 34 bytes, so the first open-file answer is 34 bytes and the retry asks for 68.
    list.insert(list.end(), 4, 0);
    std::vector<std::uint8_t> open = OpenFileEntry(0, 1, 1, 1, 1, u"C:\\a");
    HANDLE driver = Serve([&](const Request& request) {
        Answer answer;
        answer.output = request.code == IOCTL_ZYN_GET_TRACKED_FILES ? list : open;
        return answer;
    });
    // The tracked-files answer buffer, then the block handed to the caller.
    for (unsigned nth : {1u, 2u}) {
        // The pointer is preset to junk to show that each failure still clears it.
        ZYN_TRACKED_FILES* result = reinterpret_cast<ZYN_TRACKED_FILES*>(&driver);
        zynifc::FailAllocationNth(nth);
        EXPECT_FALSE(ZynGetTrackedFiles(driver, &result)) << nth;
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(result, nullptr);
    }
    // The first open-file buffer and the text fail the call; a failed larger buffer keeps the
    // answer already held.
    struct Case {
        unsigned nth;
        bool succeeds;
    } cases[] = {{1, false}, {2, true}, {3, false}};
    for (const Case& c : cases) {
        WCHAR* text = nullptr;
        zynifc::FailAllocationNth(c.nth);
        EXPECT_EQ(ZynGetOpenFileList(driver, FALSE, &text), c.succeeds ? TRUE : FALSE) << c.nth;
        if (c.succeeds) {
            EXPECT_EQ(std::u16string(text), u"0000 0001   1  1        1 C:\\a\r\n");
        } else {
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(text, nullptr);
        }
        ZynFreeOpenFileList(text);
    }
    // The hook is turned off so that no later allocation fails.
    zynifc::FailAllocationNth(0);
    ZynCloseDriver(driver);
}

}  // namespace
}  // namespace ifctest
