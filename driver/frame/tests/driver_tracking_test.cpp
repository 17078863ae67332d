// Tracked files and policies through the whole driver: names added and listed through the
// control socket, opens and closes reported by the file-system filter stand-in through its link
// table, request policies found for the disk filter's requests.
#include "driver_fixture.h"

#include "tracking/policy.h"

namespace {

using namespace drivertest;

// One entry of the open-file list.
struct OpenFile {
    std::uint32_t policy;
    std::uint32_t openCount;
    std::uint32_t key;
    std::u16string name;
    bool operator==(const OpenFile&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OpenFile& f)
{
    return out << "{policy 0x" << std::hex << f.policy << std::dec << ", opens " << f.openCount << ", key 0x" << std::hex
               << f.key << std::dec << ", " << zyn::Utf16ToUtf8(f.name) << "}";
}

class TrackingTest : public DriverFixture {
protected:
    void TearDown() override
    {
        for (PFILE_OBJECT file : files_) {
            ObDereferenceObject(file);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        DriverFixture::TearDown();
    }

    void Start()
    {
        MakeStandIns();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_TRUE(g_fsLinked && g_diskLinked);
        Serve();
        fd_ = zyn::ConnectControlSocket("ZynCache");
        ASSERT_GE(fd_, 0);
    }

    Answer Ask(std::uint32_t code, const std::vector<std::uint8_t>& input = {}, std::uint32_t outputLength = 0)
    {
        Answer answer;
        EXPECT_TRUE(Exchange(fd_, code, input, outputLength, &answer));
        return answer;
    }

    void Track(const std::u16string& name, std::uint32_t policy)
    {
        auto length = static_cast<std::uint16_t>((name.size() + 1) * 2);
        ASSERT_EQ(Ask(IOCTL_ZYN_START_TRACKING_WITH_POLICY, NameRecordBytes(policy, length, name)).status, 0)
            << zyn::Utf16ToUtf8(name);
    }

    std::vector<std::u16string> TrackedNames()
    {
        std::vector<std::u16string> names;
        for (const auto& [name, policy] : ParseTrackedNames(Ask(IOCTL_ZYN_GET_TRACKED_FILES, {}, 65536).output)) {
            names.push_back(name);
        }
        return names;
    }

    std::vector<OpenFile> OpenFiles()
    {
        Answer answer = Ask(IOCTL_ZYN_GET_OPEN_FILES, {0, 0, 0, 0}, 65536);
        EXPECT_EQ(answer.status, 0);
        std::vector<OpenFile> files;
        const std::vector<std::uint8_t>& b = answer.output;
        for (std::size_t at = 0; at + 24 <= b.size();) {
            OpenFile file{GetU32(&b[at + 8]), GetU32(&b[at + 12]), GetU32(&b[at + 16]), {}};
            std::uint32_t bytes = GetU32(&b[at + 20]);
            for (std::uint32_t i = 0; i + 1 < bytes && at + 24 + i + 1 < b.size(); i += 2) {
                char16_t unit = static_cast<char16_t>(b[at + 24 + i] | b[at + 25 + i] << 8);
                if (unit != 0) {
                    file.name.push_back(unit);
                }
            }
            files.push_back(file);
            at += 24 + bytes;
        }
        return files;
    }

    std::uint32_t Statistic(std::size_t offset) { return GetU32(Ask(IOCTL_ZYN_GET_STATISTICS, {}, 472).output.data() + offset); }

    // A file object of the stand-in file system: its path on the volume and its stream context.
    PFILE_OBJECT File(const std::u16string& path, std::uint32_t key, ULONG flags = 0)
    {
        UNICODE_STRING name;
        name.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(path.c_str()));
        name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
        PFILE_OBJECT file = ZynIoCreateFileObject(fsFilter_, &name);
        EXPECT_NE(file, nullptr);
        file->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(key));
        file->Flags = flags;
        files_.push_back(file);
        return file;
    }

    // The file-system filter reports an open on drive C: / a close.
    ULONG Open(PFILE_OBJECT file, ULONG createOptions = 0)
    {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CREATE;
        stack.FileObject = file;
        stack.Parameters.Create.Options = createOptions;
        UNICODE_STRING drive;
        RtlInitUnicodeString(&drive, u"C:");
        return g_fsTable.CreateNotify(&stack, fsFilter_, &drive);
    }

    ULONG Close(PFILE_OBJECT file)
    {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CLEANUP;
        stack.FileObject = file;
        return g_fsTable.CloseNotify(&stack);
    }

    int fd_ = -1;
    std::vector<PFILE_OBJECT> files_;
};

// Statistics offsets.
constexpr std::size_t kTrackedNameBytes = 200;
constexpr std::size_t kCachedFiles = 204;
constexpr std::size_t kReadWriteTracked = 456;
constexpr std::size_t kReadWriteNotTracked = 460;

class PrefixMatchTest : public TrackingTest, public ::testing::WithParamInterface<ULONG> {};

// A tracked directory covers the files below it only when exact matching is off; an untracked
// name gets PolicyDynamic (4).
TEST_P(PrefixMatchTest, DirectoryCoversFilesBelowOnlyWithoutExactMatch)
{
    const ULONG exact = GetParam();
    SetDword("EnforceExactMatch", exact);
    Start();
    Track(u"C:\\data\\", 0xF1);
    Track(u"C:\\data\\sub\\", 0xF2);
    Track(u"C:\\DB\\x.dat", 0x71);
    EXPECT_EQ(Open(File(u"\\data\\sub\\a.dat", 0x1001)), 1u);
    EXPECT_EQ(Open(File(u"\\data\\b.dat", 0x1002)), 1u);
    EXPECT_EQ(Open(File(u"\\db\\X.DAT", 0x1003)), 1u) << "names compare without case";
    EXPECT_EQ(Open(File(u"\\other\\c.dat", 0x1004)), 1u);
    EXPECT_EQ(Open(File(u"\\data", 0x1005)), 1u) << "the directory's name without its separator";
    std::map<std::uint32_t, std::uint32_t> policyByKey;
    for (const OpenFile& file : OpenFiles()) {
        policyByKey[file.key] = file.policy;
    }
    // PolicyGlobal 0xF1 is merged into each: the levels rise to the file's own, features AND.
    EXPECT_EQ(policyByKey, (std::map<std::uint32_t, std::uint32_t>{
                               {0x1001, exact != 0 ? 4u : 0xF2u},  // the longest prefix wins
                               {0x1002, exact != 0 ? 4u : 0xF1u},
                               {0x1003, 0x71},
                               {0x1004, 4},
                               {0x1005, 4},
                           }));
    EXPECT_EQ(Statistic(kCachedFiles), exact != 0 ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(EnforceExactMatch, PrefixMatchTest, ::testing::Values(ULONG{0}, ULONG{1}));

// With a 1 KB limit the least recently used name goes first; an open that finds a name makes it
// the most recently used.
TEST_F(TrackingTest, NameLimitEvictsTheLeastRecentlyUsed)
{
    SetDword("TrackedFileDatabaseSizeKB", 1);
    Start();
    auto name = [](int i) {  // 62 units: 126 bytes counted each, eight fit below 1024
        std::u16string text = u"C:\\n" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        return text + std::u16string(62 - text.size(), u'x');
    };
    for (int i = 1; i <= 8; i++) {
        Track(name(i), 0xF1);
    }
    EXPECT_EQ(Statistic(kTrackedNameBytes), 8u * 126);
    EXPECT_EQ(TrackedNames().size(), 8u);
    EXPECT_EQ(Open(File(name(1).substr(2), 0x2001)), 1u);  // name 1 is used again
    Track(name(9), 0xF1);
    std::vector<std::u16string> names = TrackedNames();
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(std::count(names.begin(), names.end(), name(2)), 0) << "name 2 was the least recently used";
    EXPECT_EQ(std::count(names.begin(), names.end(), name(1)), 1) << "the open kept name 1";
    EXPECT_EQ(std::count(names.begin(), names.end(), name(9)), 1);
    EXPECT_EQ(Statistic(kTrackedNameBytes), 8u * 126);
    // A name larger than the whole limit is taken and evicted at once, and takes all the others.
    Track(u"C:\\" + std::u16string(600, u'y'), 0xF1);
    EXPECT_EQ(TrackedNames().size(), 0u);
    EXPECT_EQ(Statistic(kTrackedNameBytes), 0u);
}

// A stream's level only rises while its record lives: a write-through open lifts a write-back
// file to write-through for every later open, until the last close frees the record.
TEST_F(TrackingTest, LevelOnlyRisesWhileTheRecordLives)
{
    Start();
    Track(u"C:\\p.dat", 0xF1);
    PFILE_OBJECT writeThrough = File(u"\\p.dat", 0x3001, FO_WRITE_THROUGH);
    PFILE_OBJECT plain = File(u"\\p.dat", 0x3001);
    EXPECT_EQ(Open(writeThrough), 1u);
    EXPECT_EQ(Open(plain), 1u);
    EXPECT_EQ(OpenFiles(), (std::vector<OpenFile>{{0xF2, 2, 0x3001, u"C:\\p.dat"}}));
    EXPECT_EQ(Open(plain, FILE_NO_INTERMEDIATE_BUFFERING), 1u);
    EXPECT_EQ(OpenFiles().at(0).policy, 0xF2u) << "an unbuffered open (0xF1) lowers nothing";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Close(plain), 2u);
    }
    EXPECT_EQ(OpenFiles(), std::vector<OpenFile>{}) << "the last close frees the record";
    EXPECT_EQ(Close(plain), 2u) << "a close without a record is counted and answered";
    EXPECT_EQ(Open(plain), 1u);
    EXPECT_EQ(OpenFiles(), (std::vector<OpenFile>{{0xF1, 1, 0x3001, u"C:\\p.dat"}})) << "a new record starts low";
}

// Requests of files without a record pass through until the disk has carried cached traffic;
// then they take PolicyUntracked.
TEST_F(TrackingTest, CachedTrafficTurnsUnknownFilesToPolicyUntracked)
{
    SetDword("PolicyUntracked", 0xF2);
    Start();
    Track(u"C:\\cached.dat", 0xF1);
    PFILE_OBJECT cached = File(u"\\cached.dat", 0x4001);
    PFILE_OBJECT unknown = File(u"\\unknown.dat", 0x4002);  // never reported as opened
    ASSERT_EQ(Open(cached), 1u);

    DiskRecord disk{};
    disk.DiskIndex = 7;
    EXPECT_EQ(g_diskTable.RegisterDiskEntry(&disk), 0u);
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    auto policyOf = [&](PFILE_OBJECT file) {
        irp->Tail.Overlay.OriginalFileObject = file;
        return PolicyForRequest(irp, &disk);
    };
    const std::uint32_t tracked = Statistic(kReadWriteTracked);
    const std::uint32_t notTracked = Statistic(kReadWriteNotTracked);
    EXPECT_EQ(policyOf(unknown), 4) << "an unknown file on a disk without cached traffic";
    EXPECT_EQ(policyOf(nullptr), 4) << "a request without a file";
    EXPECT_EQ(disk.CachedTrafficFlag, 0);
    EXPECT_EQ(policyOf(cached), 0xF1);
    EXPECT_EQ(disk.CachedTrafficFlag, 1) << "the first cached request marks the disk";
    EXPECT_EQ(policyOf(unknown), 0xF2);
    EXPECT_EQ(policyOf(nullptr), 0xF2);
    EXPECT_EQ(Statistic(kReadWriteTracked), tracked + 1);
    EXPECT_EQ(Statistic(kReadWriteNotTracked), notTracked + 4);

    // A pass-through file's requests never mark a disk.
    DiskRecord other{};
    other.DiskIndex = 8;
    Track(u"C:\\through.dat", 0x04);
    PFILE_OBJECT through = File(u"\\through.dat", 0x4003);
    ASSERT_EQ(Open(through), 1u);
    irp->Tail.Overlay.OriginalFileObject = through;
    EXPECT_EQ(PolicyForRequest(irp, &other), 4);
    EXPECT_EQ(other.CachedTrafficFlag, 0);
    IoFreeIrp(irp);
    EXPECT_EQ(g_diskTable.UnregisterDiskEntry(&disk), 0u);
}

// The tables the filters were handed at start-up, and their entries refusing work unless the
// engine runs.
TEST_F(TrackingTest, LinkedEntriesActOnlyWhileRunning)
{
    Start();
    EXPECT_EQ(g_diskTable.Version, 2u);
    EXPECT_EQ(g_diskTable.Revision, 3u);
    EXPECT_EQ(g_diskTable.Parameters, &ZynParameters);
    EXPECT_EQ(g_diskTable.Statistics, &ZynStatistics);
    EXPECT_EQ(g_fsTable.Version, 1u);
    EXPECT_EQ(g_fsTable.Revision, 2u);
    EXPECT_EQ(g_fsTable.AnswerOne(nullptr), 1u);
    EXPECT_EQ(g_fsTable.AnswerTwo(nullptr, nullptr), 2u);
    EXPECT_EQ(g_fsTable.FlushDeviceEntry, g_diskTable.FlushDeviceEntry);

    DiskRecord disk{};
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    const std::uint32_t totalReads = Statistic(40);
    InterlockedExchange(&ZynEngineState, 1);
    EXPECT_EQ(g_diskTable.ReadEntry(&disk, irp), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(g_diskTable.WriteEntry(&disk, irp), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(g_diskTable.FlushDeviceEntry(diskFilter_), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(g_fsTable.FlushNotify(fsFilter_, irp), STATUS_INVALID_DEVICE_STATE);
    InterlockedExchange(&ZynEngineState, 2);
    EXPECT_EQ(Statistic(40), totalReads) << "a refused request is not counted";
    EXPECT_EQ(g_fsTable.FlushNotify(fsFilter_, irp), STATUS_SUCCESS) << "file flushes are ignored";
    IoFreeIrp(irp);
}

}  // namespace
