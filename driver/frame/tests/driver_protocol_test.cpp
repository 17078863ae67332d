// The control protocol spoken in raw frames to the loaded driver through its control socket:
// every function's answer, the refusals of bad input (which change nothing), the verbose texts
// of the refusals and frames that lie about their lengths.
#include "driver_fixture.h"

#include "frame/messages.h"
#include "tracking/policy.h"

namespace {

using namespace drivertest;

// The driver's status values are compared as signed 32-bit numbers because Exchange stores the
// answer's status word as std::int32_t, so each one is cast from its unsigned hex form.
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kInvalidParameter = static_cast<std::int32_t>(0xC000000D);
constexpr std::int32_t kNoSuchFile = static_cast<std::int32_t>(0xC000000F);
constexpr std::int32_t kInvalidRequest = static_cast<std::int32_t>(0xC0000010);
constexpr std::int32_t kBufferTooSmall = static_cast<std::int32_t>(0xC0000023);
constexpr std::int32_t kUnsuccessful = static_cast<std::int32_t>(0xC0000001);

class ProtocolTest : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        MakeStandIns();
    }

    void TearDown() override
    {
        // fd_ stays -1 unless Start connected, so only a socket this test opened is closed before
        // the base class stops the server and unloads the driver.
        if (fd_ >= 0) {
            close(fd_);
        }
        DriverFixture::TearDown();
    }

    void Start()
    {
        // Load must succeed before Serve, because Serve asserts that the control device the driver
        // creates can be found by name.
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        Serve();
        fd_ = zyn::ConnectControlSocket("ZynCache");
        ASSERT_GE(fd_, 0);
    }

    // EXPECT_TRUE records a dropped connection as a failure but still returns the default Answer,
    // with status 0, information 0 and no output.
    Answer Ask(std::uint32_t code, const std::vector<std::uint8_t>& input = {}, std::uint32_t outputLength = 0)
    {
        Answer answer;
        EXPECT_TRUE(Exchange(fd_, code, input, outputLength, &answer)) << std::hex << code;
        return answer;
    }

    // What a refusal must leave alone: the tracked names, the cache state, the filters' calls.
    struct Snapshot {
        std::vector<std::uint8_t> names;
        std::vector<std::uint8_t> state;
        // Only the number of disk-filter calls is kept; calls to the file-system filter are not
        // compared.
        std::size_t diskCalls;
        bool operator==(const Snapshot&) const = default;
    };

    Snapshot Take()
    {
        // Both requests are answered before the lock is taken, so the disk call count is read
        // after the two answers and never while a request is in flight. The 12-byte output exactly
        // fits the cache-state record, which a later test answers with 12 bytes of information.
        Snapshot snapshot{Ask(IOCTL_ZYN_GET_TRACKED_FILES, {}, 4096).output,
                          Ask(IOCTL_ZYN_GET_CACHE_STATE, {}, 12).output, 0};
        std::lock_guard<std::mutex> guard(g_controlLock);
        snapshot.diskCalls = g_diskControlCalls.size();
        return snapshot;
    }

    std::vector<std::pair<std::u16string, std::uint16_t>> Tracked()
    {
        return ParseTrackedNames(Ask(IOCTL_ZYN_GET_TRACKED_FILES, {}, 4096).output);
    }

    int fd_ = -1;
};

// One refusal to check: the request's code, input and output length, and the status and
// information the answer must carry.
struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength;
    std::int32_t status;
    std::uint32_t information;
};

TEST_F(ProtocolTest, EveryRefusalAnswersAsSpecifiedAndChangesNothing)
{
    Start();
    // Length 32 covers the 15 UTF-16 units (30 bytes) plus the NUL; NameRecordBytes sends 32 + 8 =
    // 40 bytes.
    ASSERT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 32, u"C:\\keep\\one.dat")).status, kSuccess);
    ASSERT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF2, 18, u"C:\\keep\\")).status, kSuccess);
    // The tracked-files buffer takes 4 closing bytes, plus each name's UTF-16 bytes and 6 more
    // (its NUL, its policy word and two further bytes): 4 + (30 + 6) + (16 + 6) = 62. The
    // one-short case sends 61 and must still be told 62.
    const std::uint32_t need = 4 + (30 + 6) + (16 + 6);

    const std::vector<std::uint8_t> seven(7, 0);
    // A length field of 10 is refused with 20 bytes of input but accepted with 18 (10 + 8) in the
    // next test. A name with neither a drive nor a leading backslash is an invalid parameter for
    // stop, but answers kUnsuccessful for both kinds of add.
    const Case cases[] = {
        {"stop: input below 8", IOCTL_ZYN_STOP_TRACKING, seven, 0, kInvalidParameter, 0},
        {"stop: length field 0", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 0, u"C:\\a", 12), 0, kInvalidParameter, 0},
        {"stop: length 10, input 20", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 10, u"C:\\a", 20), 0,
         kInvalidParameter, 0},
        {"stop: length running past the input", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 200, u"C:\\a", 12), 0,
         kInvalidParameter, 0},
        {"stop: length 1, no room for the NUL", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 1, u"", 9), 0,
         kInvalidParameter, 0},
        {"stop: a name not tracked", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 18, u"C:\\x.dat"), 0, kNoSuchFile, 0},
        {"stop: no drive, no backslash", IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 22, u"data\\a.dat"), 0,
         kInvalidParameter, 0},
        {"add: input below 8", IOCTL_ZYN_START_TRACKING_WITH_POLICY, seven, 0, kInvalidParameter, 0},
        {"add: length 10, input 20", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 10, u"C:\\a", 20), 0,
         kInvalidParameter, 0},
        {"add: length field 0", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 0, u"C:\\a", 8), 0,
         kInvalidParameter, 0},
        {"add: policy 3", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(3, 18, u"C:\\x.dat"), 0,
         kInvalidParameter, 0},
        {"add: policy 0x100", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0x100, 18, u"C:\\x.dat"), 0,
         kInvalidParameter, 0},
        {"add: policy 0x0F", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0x0F, 18, u"C:\\x.dat"), 0,
         kInvalidParameter, 0},
        {"add: policy 0", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0, 18, u"C:\\x.dat"), 0,
         kInvalidParameter, 0},
        {"add: invalid name", IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 22, u"data\\a.dat"), 0,
         kUnsuccessful, 0},
        {"plain add: invalid name", IOCTL_ZYN_START_TRACKING, NameBytes(u"data\\a.dat"), 0, kUnsuccessful, 0},
        {"plain add: empty input", IOCTL_ZYN_START_TRACKING, {}, 0, kUnsuccessful, 0},
        {"open files: input below 4", IOCTL_ZYN_GET_OPEN_FILES, {0, 0, 0}, 100, kInvalidParameter, 0},
        {"open files: no output", IOCTL_ZYN_GET_OPEN_FILES, {0, 0, 0, 0}, 0, kInvalidParameter, 0},
        {"cache state: output 11", IOCTL_ZYN_GET_CACHE_STATE, {}, 11, kBufferTooSmall, 0},
        {"tracked files: output 4", IOCTL_ZYN_GET_TRACKED_FILES, {}, 4, kBufferTooSmall, need},
        {"tracked files: output one short", IOCTL_ZYN_GET_TRACKED_FILES, {}, need - 1, kBufferTooSmall, need},
        {"function 0", 0xD9170000, {}, 16, kInvalidRequest, 0},
        {"function 4", 0xD9170010, {}, 16, kInvalidRequest, 0},
        {"function 9, the paging-file query", 0xD9170024, {}, 16, kInvalidRequest, 0},
        {"function 24", 0xD9170060, {}, 16, kInvalidRequest, 0},
        {"function 4095", 0xD917FFFC, {}, 16, kInvalidRequest, 0},
        {"statistics code, method neither", 0xD9170053, {}, 472, kInvalidRequest, 0},
        {"reset code, write access", IOCTL_ZYN_RESET_TRACKED_FILES | 0x8000, {}, 0, kInvalidRequest, 0},
        {"another device type", 0x00220050, {}, 472, kInvalidRequest, 0},
        {"link disk filter as device control", IOCTL_ZYN_LINK_DISK_FILTER, std::vector<std::uint8_t>(8, 0x11), 256,
         kInvalidRequest, 0},
        {"link fs filter as device control", IOCTL_ZYN_LINK_FS_FILTER, std::vector<std::uint8_t>(8, 0x11), 256,
         kInvalidRequest, 0},
    };
    // Each case is bracketed by two snapshots, so any refusal that touched the tracked names, the
    // cache state or the disk filter fails here under its own trace label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Snapshot before = Take();
        Answer answer = Ask(c.code, c.input, c.outputLength);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.information, c.information);
        EXPECT_TRUE(answer.output.empty()) << "an error brings no output";
        EXPECT_EQ(Take(), before);
    }
    // Both names added before the cases are still listed, so no refusal removed or replaced them.
    EXPECT_EQ(Tracked().size(), 2u);
}

TEST_F(ProtocolTest, AcceptedRequestsAnswerTheirRecords)
{
    Start();
    // Statistics and parameters: min(output, record) bytes.
    for (std::uint32_t length : {100u, 472u, 1000u, 1u}) {
        SCOPED_TRACE(length);
        Answer answer = Ask(IOCTL_ZYN_GET_STATISTICS, {}, length);
        EXPECT_EQ(answer.status, kSuccess);
        EXPECT_EQ(answer.information, std::min(length, 472u));
        ASSERT_EQ(answer.output.size(), std::min(length, 472u));
        // The first word is read only when at least four bytes came back.
        if (length >= 4) {
            EXPECT_EQ(GetU32(answer.output.data()), 22u);
        }
    }
    Answer parameters = Ask(IOCTL_ZYN_GET_PARAMETERS, {}, 300);
    EXPECT_EQ(parameters.information, 200u);
    ASSERT_EQ(parameters.output.size(), 200u);
    EXPECT_EQ(GetU32(parameters.output.data()), 15u);
    EXPECT_EQ(Ask(IOCTL_ZYN_GET_PARAMETERS, {}, 3).output.size(), 3u);

    // Cache state: running, both stand-ins linked.
    Answer state = Ask(IOCTL_ZYN_GET_CACHE_STATE, {}, 64);
    EXPECT_EQ(state.information, 12u);
    EXPECT_EQ(state.output, (std::vector<std::uint8_t>{102, 0, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0}));

    // A length field of 10 with 18 bytes of input is consistent; policies 0xF4 and 0x04 are valid.
    EXPECT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 10, u"C:\\a", 18)).status, kSuccess);
    // A name ending in a backslash is listed with 0x1000 set above its policy, so 0xF4 reads back
    // as 0x10F4.
    EXPECT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF4, 12, u"C:\\b\\")).status, kSuccess);
    // A leading backslash without a drive is accepted, unlike the "data\a.dat" name that the first
    // test refuses.
    EXPECT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0x04, 10, u"\\c.x")).status, kSuccess);
    // The add request reads its name to its NUL within the input, whatever the length says.
    EXPECT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF2, 300, u"C:\\d", 16)).status, kSuccess);
    // The plain request carries no policy word; its name is listed with 242 (0xF2).
    EXPECT_EQ(Ask(IOCTL_ZYN_START_TRACKING, NameBytes(u"C:\\kord.dat")).status, kSuccess);
    auto names = Tracked();
    std::map<std::u16string, std::uint16_t> byName(names.begin(), names.end());
    EXPECT_EQ(byName, (std::map<std::u16string, std::uint16_t>{{u"C:\\a", 0xF1},
                                                               {u"C:\\b\\", 0x10F4},
                                                               {u"\\c.x", 0x04},
                                                               {u"C:\\d", 0xF2},
                                                               {u"C:\\kord.dat", 242}}));
    Answer stats = Ask(IOCTL_ZYN_GET_STATISTICS, {}, 472);
    // Statistics word at byte 200: each name's UTF-16 bytes plus its NUL, 10 + 12 + 10 + 10 + 24 =
    // 66 for the five names.
    EXPECT_EQ(GetU32(stats.output.data() + 200), (8u + 2) + (10 + 2) + (8 + 2) + (8 + 2) + (22 + 2))
        << "TrackedNameBytes";

    // Stop tracking by a NameRecord; the removed name no longer lists.
    EXPECT_EQ(Ask(IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 10, u"C:\\A")).status, kSuccess) << "case is ignored";
    // Five names were listed before, so stopping "C:\A" removed "C:\a", leaving four.
    EXPECT_EQ(Tracked().size(), 4u);

    // No open files yet: success with nothing written.
    Answer open = Ask(IOCTL_ZYN_GET_OPEN_FILES, {1, 0, 0, 0}, 100);
    EXPECT_EQ(open.status, kSuccess);
    EXPECT_EQ(open.information, 0u);

    EXPECT_EQ(Ask(IOCTL_ZYN_RESET_TRACKED_FILES).status, kSuccess);
    Answer empty = Ask(IOCTL_ZYN_GET_TRACKED_FILES, {}, 4096);
    EXPECT_EQ(empty.status, kSuccess);
    // An empty list answers 0 bytes, without the four closing bytes a non-empty list adds.
    EXPECT_EQ(empty.information, 0u);
}

TEST_F(ProtocolTest, FlushActsOnlyWhileRunning)
{
    Start();
    std::size_t calls;
    {
        std::lock_guard<std::mutex> guard(g_controlLock);
        calls = g_diskControlCalls.size();
    }
    // While the engine state is 1 the flush must answer success yet leave the disk filter
    // untouched; the state is set back to 2 before the next flush.
    InterlockedExchange(&ZynEngineState, 1);
    Answer starting = Ask(IOCTL_ZYN_FLUSH_CACHE);
    InterlockedExchange(&ZynEngineState, 2);
    EXPECT_EQ(starting.status, kSuccess);
    {
        std::lock_guard<std::mutex> guard(g_controlLock);
        EXPECT_EQ(g_diskControlCalls.size(), calls) << "a flush while starting does nothing";
    }
    EXPECT_EQ(Ask(IOCTL_ZYN_FLUSH_CACHE).status, kSuccess);
    std::lock_guard<std::mutex> guard(g_controlLock);
    // One running flush makes exactly two disk-filter calls, a pause (0, 0) followed by a resume
    // (0, 1).
    ASSERT_EQ(g_diskControlCalls.size(), calls + 2);
    EXPECT_EQ(g_diskControlCalls[calls], (std::pair<ULONG, ULONG>{0, 0})) << "the disk filter is paused";
    EXPECT_EQ(g_diskControlCalls[calls + 1], (std::pair<ULONG, ULONG>{0, 1})) << "and resumed";
}

// A filter that starts after the driver links itself by an internal request from kernel mode.
TEST_F(ProtocolTest, FilterLinksItselfOnlyFromKernelMode)
{
    RemoveStandIns();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The internal requests go to the device's \Device name, not to the name that Serve uses.
    PDEVICE_OBJECT device = ZynIoReferenceDeviceByName(u"\\Device\\ZynCache");
    ASSERT_NE(device, nullptr);
    struct {
        ULONG code;
        ULONG inputLength;
        ULONG outputLength;
        NTSTATUS status;
        ULONG_PTR information;
    } const cases[] = {
        {IOCTL_ZYN_LINK_DISK_FILTER, 4, 256, STATUS_SUCCESS, 0},  // not a routine: nothing linked
        {IOCTL_ZYN_LINK_DISK_FILTER, sizeof(PVOID), sizeof(DiskFilterLinkTable) - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ZYN_LINK_DISK_FILTER, sizeof(PVOID), 256, STATUS_SUCCESS, sizeof(DiskFilterLinkTable)},
        {IOCTL_ZYN_LINK_FS_FILTER, sizeof(PVOID), 256, STATUS_SUCCESS, sizeof(FsFilterLinkTable)},
    };
    for (const auto& c : cases) {
        // The 0xAA fill shows where the driver stopped writing: the byte just past a returned
        // table must still hold it.
        std::vector<UCHAR> output(256, 0xAA);
        FilterControlRoutineType routine = DiskControlRoutine;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        // The TRUE argument builds an internal device-control request, and the routine pointer is
        // passed as the input. An input length of 4 is too short for a pointer where pointers are
        // wider, and the driver then links nothing yet answers success.
        PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, &routine, c.inputLength, output.data(),
                                                 c.outputLength, TRUE, &done, &io);
        ASSERT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(device, irp);
        // The IRP signals done and fills io when it completes, so a pending answer is waited for
        // before its status is read.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(io.Information, c.information);
        if (c.information == sizeof(DiskFilterLinkTable)) {
            DiskFilterLinkTable table;
            std::memcpy(&table, output.data(), sizeof(table));
            EXPECT_EQ(table.Version, 2u);
            EXPECT_EQ(table.Revision, 3u);
            EXPECT_EQ(table.ReadEntry, ReadEntry);
            EXPECT_EQ(table.Statistics, &ZynStatistics);
            EXPECT_EQ(output[sizeof(table)], 0xAA) << "nothing beyond the table";
        }
    }
    ObDereferenceObject(device);
    // Both flags read 1 even though the disk table was requested twice, once with too small an
    // output.
    EXPECT_EQ(ZynDiskFilterLinked, 1);
    EXPECT_EQ(ZynFsFilterLinked, 1);
}

TEST_F(ProtocolTest, LyingFramesCloseOnlyTheirConnection)
{
    Start();
    ASSERT_EQ(Ask(IOCTL_ZYN_START_TRACKING, NameBytes(u"C:\\kept.dat")).status, kSuccess);
    Snapshot before = Take();

    struct Lie {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool closeWriteSide;  // the peer stops sending after the lie
    };
    // Builds a 16-byte request header with any magic, code and announced lengths; no payload is
    // appended.
    auto header = [](std::uint32_t magic, std::uint32_t code, std::uint32_t in, std::uint32_t out) {
        std::vector<std::uint8_t> bytes;
        PutU32(bytes, magic);
        PutU32(bytes, code);
        PutU32(bytes, in);
        PutU32(bytes, out);
        return bytes;
    };
    // The header announces 1000 input bytes but only 3 follow; shutting the write side gives the
    // server end-of-file in the middle of the input.
    std::vector<std::uint8_t> promisesMore = header(0x5A594E51, IOCTL_ZYN_RESET_TRACKED_FILES, 1000, 0);
    promisesMore.insert(promisesMore.end(), {1, 2, 3});
    std::vector<std::uint8_t> cutHeader = header(0x5A594E51, IOCTL_ZYN_RESET_TRACKED_FILES, 0, 0);
    // Nine of the sixteen header bytes are sent, so the header read meets end-of-file.
    cutHeader.resize(9);
    const Lie lies[] = {
        {"input shorter than announced", promisesMore, true},
        {"header cut short", cutHeader, true},
        {"wrong magic", header(0x5A594E41, IOCTL_ZYN_RESET_TRACKED_FILES, 0, 0), false},
        {"input beyond the limit", header(0x5A594E51, IOCTL_ZYN_RESET_TRACKED_FILES, 0x7FFFFFFF, 0), false},
        {"output beyond the limit", header(0x5A594E51, IOCTL_ZYN_GET_STATISTICS, 0, 0xFFFFFFFF), false},
    };
    // Each lie must raise the server's malformed-frame count by exactly one.
    unsigned malformed = server_.MalformedFrames();
    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.what);
        int liar = zyn::ConnectControlSocket("ZynCache");
        ASSERT_GE(liar, 0);
        ASSERT_TRUE(zyn::WriteFull(liar, lie.bytes.data(), lie.bytes.size()));
        // Lies that end early need the shutdown to end the server's read; the other three are
        // refused on the header alone, with the write side still open.
        if (lie.closeWriteSide) {
            shutdown(liar, SHUT_WR);
        }
        char byte;
        // A read of 0 is end-of-file with no byte received, so the server closed the connection
        // without writing an answer.
        EXPECT_EQ(read(liar, &byte, 1), 0) << "closed without an answer";
        close(liar);
        EXPECT_EQ(server_.MalformedFrames(), ++malformed);
        // Take runs on the first connection, so it shows that connection is still served and the
        // lie changed nothing.
        EXPECT_EQ(Take(), before) << "the other connection is served and nothing changed";
    }
}

// The five refusal texts reach the event log as verbose text with EnableEventLogging 2, as a
// single space with 1, and not at all with 0.
class VerboseTextTest : public ProtocolTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(VerboseTextTest, RefusalsReportTheirText)
{
    const ULONG logging = GetParam();
    // The value is written before Start because the driver reads its parameters at load.
    SetDword("EnableEventLogging", logging);
    Start();
    const std::vector<std::uint8_t> seven(7, 0);
    const struct {
        std::uint32_t code;
        std::vector<std::uint8_t> input;
        std::string text;
    } refusals[] = {
        {IOCTL_ZYN_STOP_TRACKING, seven, "Cannot remove file: User buffer too small"},
        {IOCTL_ZYN_STOP_TRACKING, NameRecordBytes(0, 10, u"C:\\a", 20), "Cannot remove file: Inconsistent user buffer"},
        {IOCTL_ZYN_START_TRACKING_WITH_POLICY, seven, "Cannot Add File: User buffer too small"},
        {IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(3, 10, u"C:\\a"), "Cannot Add File: Invalid caching policy"},
        {IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(0xF1, 10, u"C:\\a", 20),
         "Cannot Add File: Inconsistent user buffer"},
    };
    std::vector<Event> expected;
    if (logging != 0) {
        // With logging on, the log begins with the start event, whose text is a single space.
        expected.push_back({ZYN_MSG_STARTED, {" "}});
    }
    for (const auto& refusal : refusals) {
        EXPECT_EQ(Ask(refusal.code, refusal.input).status, kInvalidParameter) << refusal.text;
        if (logging != 0) {
            // The whole entry text stays within 51 characters.
            std::string text = logging > 1 ? (" Verbose: " + refusal.text).substr(0, 51) : " ";
            expected.push_back({ZYN_MSG_SYSTEM_ERROR, {text}});
        }
    }
    // The log must hold exactly these events in this order, so with logging 0 it must be empty.
    EXPECT_EQ(Events(), expected);
}

// Runs the refusal test at levels 0, 1 and 2 of EnableEventLogging.
INSTANTIATE_TEST_SUITE_P(Levels, VerboseTextTest, ::testing::Values(ULONG{0}, ULONG{1}, ULONG{2}));

}  // namespace
