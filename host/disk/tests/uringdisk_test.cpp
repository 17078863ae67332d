// The io_uring disk on a real temporary file.
#include "disk/uringdisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sender.h"

namespace zyn::disk {
namespace {

using testing::Send;
using testing::Sent;

// Each test gets a fresh empty file made by mkstemp under TMPDIR, or /tmp when it is unset, and
// TearDown unlinks it.
class UringDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr ? dir : "/tmp") + "/zyn-uringdisk-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so path_ keeps the real name. Its descriptor is
        // closed because the disk opens the file by path.
        const int fd = ::mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    void TearDown() override { ::unlink(path_.c_str()); }

    // The open status goes to status_, and a failed open returns a null disk, so tests check
    // status_ before using the disk. By default the disk is buffered with a queue depth of 128.
    std::unique_ptr<UringDisk> OpenDisk(ULONGLONG length, bool direct = false, unsigned depth = 128)
    {
        UringDiskOptions options;
        options.Path = path_;
        options.Length = length;
        options.Direct = direct;
        options.QueueDepth = depth;
        std::unique_ptr<UringDisk> disk;
        status_ = UringDisk::Open(options, &disk);
        return disk;
    }

    // Reads the file directly, bypassing the disk, to show what actually reached it.
    std::vector<UCHAR> ReadFile(off_t offset, size_t length)
    {
        std::vector<UCHAR> bytes(length);
        const int fd = ::open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, bytes.data(), length, offset), static_cast<ssize_t>(length));
        ::close(fd);
        return bytes;
    }

    std::string path_;
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// A byte pattern that changes with the seed. Because i * 31 repeats every 256 bytes, the i / 509
// term is what keeps two 512-byte sectors of one buffer apart. Byte 0 is seed*7, while byte 512 is
// seed*7+1, so data landing a sector off is caught.
std::vector<UCHAR> Pattern(size_t length, int seed)
{
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<UCHAR>((i * 31 + seed * 7 + i / 509) & 0xFF);
    }
    return bytes;
}

// Many writes and then many reads in flight at once; every completion runs on the disk's I/O
// thread at DISPATCH_LEVEL, and the file holds what was written.
TEST_F(UringDiskTest, ManyRequestsInFlightReachTheFileAndCompleteOnTheIoThread)
{
    constexpr ULONG kRequests = 24;
    // 17 sectors per request, placed at i*12288+512. Each request covers 512..9216 within its own
    // 12 KiB slot, so none overlap and none start on a page boundary.
    constexpr ULONG kSize = 8192 + 512;
    std::unique_ptr<UringDisk> disk = OpenDisk(1 << 20);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    EXPECT_EQ(disk->Length(), 1u << 20);

    std::vector<std::vector<UCHAR>> written;
    std::vector<std::unique_ptr<Sent>> sent;
    for (ULONG i = 0; i < kRequests; ++i) {
        written.push_back(Pattern(kSize, static_cast<int>(i)));
        sent.push_back(Send(disk->Device(), IRP_MJ_WRITE, i * 12288ull + 512, written.back().data(), kSize));
    }
    std::set<std::thread::id> threads;
    for (auto& s : sent) {
        // This disk never completes inside IoCallDriver: every request is answered pending and
        // finished later on the I/O thread.
        EXPECT_EQ(s->Returned, STATUS_PENDING);
        EXPECT_EQ(s->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(s->Information, kSize);
        EXPECT_EQ(s->Irql, DISPATCH_LEVEL);
        EXPECT_TRUE(s->PendingReturned);
        threads.insert(s->Thread);
    }
    // Every completion ran on one thread, and that thread is not the test's.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    for (ULONG i = 0; i < kRequests; ++i) {
        EXPECT_EQ(ReadFile(i * 12288 + 512, kSize), written[i]) << i;
    }

    // Read buffers start as 0xCC, so a read that moved no bytes fails the comparison.
    std::vector<std::vector<UCHAR>> read(kRequests, std::vector<UCHAR>(kSize, 0xCC));
    sent.clear();
    for (ULONG i = 0; i < kRequests; ++i) {
        sent.push_back(Send(disk->Device(), IRP_MJ_READ, i * 12288ull + 512, read[i].data(), kSize));
    }
    for (ULONG i = 0; i < kRequests; ++i) {
        EXPECT_EQ(sent[i]->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read[i], written[i]) << i;
    }
    sent.clear();
    // Clearing sent frees the IRPs and MDLs. InFlight counts requests accepted by the disk and not
    // yet finished.
    EXPECT_EQ(disk->InFlight(), 0u);
}

// A chain of requests, each reused and sent again from the completion routine of the one
// before, as the cache sends follow-up writes from its completion routines.
struct Chain {
    PDEVICE_OBJECT Device;
    PIRP Irp;
    std::vector<UCHAR> Buffer;
    // Sends counts the sends made so far; Limit is how many the chain makes in all.
    ULONG Sends;
    ULONG Limit;
    // The status of a failed link. While it holds success the chain keeps going.
    NTSTATUS Failure;
    KEVENT* AllDone;
    // The number of chains still running, shared by all chains. The chain that brings it to zero
    // sets AllDone.
    std::atomic<LONG>* Open;
};

void SendLink(Chain* chain);

// Records a failure, then either sends the chain's next link or, once the limit is reached or a
// link failed, retires the chain. STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with the chain so
// it can be reused and freed by the test.
NTSTATUS LinkDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* chain = static_cast<Chain*>(context);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        chain->Failure = irp->IoStatus.Status;
    }
    if (chain->Sends < chain->Limit && NT_SUCCESS(chain->Failure)) {
        SendLink(chain);  // at DISPATCH_LEVEL on the disk's I/O thread
    } else if (chain->Open->fetch_sub(1) == 1) {
        KeSetEvent(chain->AllDone, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SendLink(Chain* chain)
{
    PIRP irp = chain->Irp;
    PMDL mdl = irp->MdlAddress;  // reuse clears it; the buffer is the same for every send
    // Reuse resets the IRP's stack and status so it can be sent again, with STATUS_NOT_SUPPORTED
    // as its starting status.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    irp->MdlAddress = mdl;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Even sends write and odd sends read, and offsets cycle through 16 blocks of 4 KiB: send 17
    // reads at 4096. The 64 KiB disk holds exactly those blocks.
    const ULONG index = chain->Sends++;
    next->MajorFunction = index % 2 == 0 ? IRP_MJ_WRITE : IRP_MJ_READ;
    next->Parameters.Read.Length = 4096;
    next->Parameters.Read.ByteOffset.QuadPart = (index % 16) * 4096;
    IoSetCompletionRoutine(irp, LinkDone, chain, TRUE, TRUE, TRUE);
    IoCallDriver(chain->Device, irp);
}

TEST_F(UringDiskTest, CompletionRoutinesMaySendTheNextRequestFromTheIoThread)
{
    // A queue depth of 4 with 8 chains keeps more requests than ring slots, so sends made from
    // completion routines also pass through the waiting list.
    std::unique_ptr<UringDisk> disk = OpenDisk(64 * 1024, false, 4);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    KEVENT allDone;
    KeInitializeEvent(&allDone, NotificationEvent, FALSE);
    std::atomic<LONG> open{8};
    std::vector<Chain> chains(8);
    for (Chain& chain : chains) {
        chain = Chain{disk->Device(), IoAllocateIrp(disk->Device()->StackSize, FALSE), std::vector<UCHAR>(4096, 1), 0,
                      50, STATUS_SUCCESS, &allDone, &open};
        // The MDL is allocated without an IRP and attached by hand. SendLink carries it across
        // each reuse, and the test frees it at the end.
        chain.Irp->MdlAddress = IoAllocateMdl(chain.Buffer.data(), 4096, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(chain.Irp->MdlAddress);
    }
    for (Chain& chain : chains) {
        SendLink(&chain);
    }
    // Returns only after all 8 chains have stopped, so each one's Sends and Failure are final.
    KeWaitForSingleObject(&allDone, Executive, KernelMode, FALSE, nullptr);
    for (Chain& chain : chains) {
        EXPECT_EQ(chain.Sends, 50u);
        EXPECT_EQ(chain.Failure, STATUS_SUCCESS);
        IoFreeMdl(chain.Irp->MdlAddress);
        IoFreeIrp(chain.Irp);
    }
}

TEST_F(UringDiskTest, MoreRequestsThanTheRingHoldsWaitTheirTurn)
{
    // 64 writes and a flush against a ring of 4 entries: most of them wait in the queue and enter
    // the ring as earlier ones complete.
    std::unique_ptr<UringDisk> disk = OpenDisk(256 * 1024, false, 4);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    std::vector<UCHAR> data = Pattern(256 * 1024, 3);
    std::vector<std::unique_ptr<Sent>> sent;
    for (ULONG i = 0; i < 64; ++i) {
        sent.push_back(Send(disk->Device(), IRP_MJ_WRITE, i * 4096ull, data.data() + i * 4096, 4096));
    }
    sent.push_back(Send(disk->Device(), IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0));
    for (auto& s : sent) {
        EXPECT_EQ(s->Wait(), STATUS_SUCCESS);
    }
    EXPECT_EQ(ReadFile(0, data.size()), data);
}

TEST_F(UringDiskTest, RequestsOutsideTheDiskFailAndEmptyOnesSucceed)
{
    constexpr ULONGLONG kLength = 64 * 1024;
    std::unique_ptr<UringDisk> disk = OpenDisk(kLength);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    std::vector<UCHAR> buffer(4096);
    struct Case {
        LONGLONG Offset;
        ULONG Length;
        NTSTATUS Status;
    };
    // A request fails if it runs past the end, starts at the end, starts past the end even with
    // length 0, or has a negative offset. The last sector and an empty request inside the disk
    // succeed. Each case runs as both a read and a write.
    const Case cases[] = {
        {static_cast<LONGLONG>(kLength) - 512, 1024, STATUS_INVALID_PARAMETER},
        {static_cast<LONGLONG>(kLength), 512, STATUS_INVALID_PARAMETER},
        {static_cast<LONGLONG>(kLength) + 4096, 0, STATUS_INVALID_PARAMETER},
        {-512, 512, STATUS_INVALID_PARAMETER},
        {static_cast<LONGLONG>(kLength) - 512, 512, STATUS_SUCCESS},
        {4096, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
            auto sent = Send(disk->Device(), major, static_cast<ULONGLONG>(c.Offset), buffer.data(), c.Length);
            EXPECT_EQ(sent->Wait(), c.Status) << c.Offset << " " << c.Length;
        }
    }
}

TEST_F(UringDiskTest, TheLengthIsReportedAndAShortFileIsExtended)
{
    std::unique_ptr<UringDisk> disk = OpenDisk(3 * 1024 * 1024);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    GET_LENGTH_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, disk->Device(), nullptr, 0, &info,
                                             sizeof(info), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The event is signalled on completion, so the wait is needed only when the call answered
    // pending.
    if (IoCallDriver(disk->Device(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(info));
    EXPECT_EQ(info.Length.QuadPart, 3 * 1024 * 1024);
    // The empty temporary file was extended to the asked-for 3 MiB, so a reopen with length 0
    // takes the file's own size.
    disk.reset();

    // Reopened without a length, the disk is as long as the file.
    std::unique_ptr<UringDisk> again = OpenDisk(0);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    EXPECT_EQ(again->Length(), 3u * 1024 * 1024);
}

TEST_F(UringDiskTest, AMissingFileOrAnEmptyDiskFailsToOpen)
{
    UringDiskOptions options;
    options.Path = path_ + ".missing";
    std::unique_ptr<UringDisk> disk;
    // Only a missing file gives STATUS_OBJECT_NAME_NOT_FOUND. An existing 0-byte file with no
    // length asked makes a 0-byte disk, which is refused, and the output pointer is left
    // untouched.
    EXPECT_EQ(UringDisk::Open(options, &disk), STATUS_OBJECT_NAME_NOT_FOUND);
    options.Path = path_;  // exists, 0 bytes, no length asked
    EXPECT_EQ(UringDisk::Open(options, &disk), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(disk, nullptr);
}

// The synchronous request the I/O manager builds for a direct-I/O device reaches the disk too.
TEST_F(UringDiskTest, ABuiltSynchronousRequestRoundTrips)
{
    std::unique_ptr<UringDisk> disk = OpenDisk(64 * 1024);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    std::vector<UCHAR> out = Pattern(2048, 9);
    std::vector<UCHAR> in(2048);
    // Writes and then reads the same 2048 bytes at 10240. Each built request must be answered
    // pending and signal its event when done.
    for (auto [major, buffer] : {std::pair{IRP_MJ_WRITE, out.data()}, std::pair{IRP_MJ_READ, in.data()}}) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset;
        offset.QuadPart = 10240;
        PIRP irp = IoBuildSynchronousFsdRequest(major, disk->Device(), buffer, 2048, &offset, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(disk->Device(), irp), STATUS_PENDING);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 2048u);
    }
    EXPECT_EQ(in, out);
}

// With O_DIRECT, unaligned buffers and unaligned offsets still round-trip.
TEST_F(UringDiskTest, DirectIoTakesUnalignedRequestsToo)
{
    std::unique_ptr<UringDisk> disk = OpenDisk(64 * 1024, true);
    // Opening with O_DIRECT where the file system refuses it comes back as
    // STATUS_INVALID_PARAMETER, and the test is skipped.
    if (status_ == STATUS_INVALID_PARAMETER) {
        GTEST_SKIP() << "the file system of " << path_ << " does not take O_DIRECT";
    }
    ASSERT_EQ(status_, STATUS_SUCCESS);
    std::vector<UCHAR> storage(3 * 4096);
    struct Case {
        size_t BufferOffset;
        ULONGLONG DiskOffset;
        ULONG Length;
    };
    // The first case is aligned in buffer, offset and length. The second has an aligned offset and
    // length but a buffer 8 bytes past a page, so the disk copies through an aligned buffer. The
    // last two have unaligned offsets, so they use the buffered descriptor.
    const Case cases[] = {{0, 4096, 4096}, {8, 8192, 1024}, {0, 100, 700}, {3, 513, 4000}};
    int seed = 0;
    for (const Case& c : cases) {
        // The buffer of the first case is page-aligned: it goes straight to the file.
        UCHAR* aligned = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(storage.data()) + 4095) & ~ULONG_PTR{4095});
        UCHAR* buffer = aligned + c.BufferOffset;
        std::vector<UCHAR> data = Pattern(c.Length, ++seed);
        std::copy(data.begin(), data.end(), buffer);
        EXPECT_EQ(Send(disk->Device(), IRP_MJ_WRITE, c.DiskOffset, buffer, c.Length)->Wait(), STATUS_SUCCESS);
        // The buffer is zeroed so the read must refill it to match.
        std::fill(buffer, buffer + c.Length, 0);
        EXPECT_EQ(Send(disk->Device(), IRP_MJ_READ, c.DiskOffset, buffer, c.Length)->Wait(), STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer)) << c.DiskOffset;
        EXPECT_EQ(ReadFile(static_cast<off_t>(c.DiskOffset), c.Length), data);
    }
}

}  // namespace
}  // namespace zyn::disk
