// The test disk: injected failures, inline completion, holding, reordering and delays.
#include "disk/testdisk.h"

#include <gtest/gtest.h>

#include <vector>

#include "sender.h"

namespace zyn::disk {
namespace {

using namespace std::chrono_literals;
using testing::Send;
using testing::Sent;

// Makes a disk of length bytes, 1 MiB by default. A failed Create is reported through EXPECT, and
// the null pointer is handed back.
std::unique_ptr<TestDisk> MakeDisk(ULONGLONG length = 1 << 20)
{
    std::unique_ptr<TestDisk> disk;
    EXPECT_EQ(TestDisk::Create(length, &disk), STATUS_SUCCESS);
    return disk;
}

struct FaultCase {
    const char* Name;
    Fault Rule;
    // Five requests are sent in order: write 0..4K, read 0..4K, write 8K..12K, flush, read 8K..12K.
    NTSTATUS Expected[5];
};

TEST(TestDiskFaults, ChosenRequestsFailWithTheChosenStatus)
{
    const NTSTATUS ok = STATUS_SUCCESS;
    const NTSTATUS io = STATUS_IO_DEVICE_ERROR;
    // In these cases, a flush fails under any kAnyMajor range rule even though it touches no
    // bytes. A range ending at 8192 misses the write that starts there. The third field 2 fails
    // only the second request sent. A final field of 1 lets the write rule fail only its first
    // match.
    const FaultCase cases[] = {
        {"range", {8192, 8193, 0, kAnyMajor, io, 0}, {ok, ok, io, io, io}},
        {"range reads only", {8192, 8193, 0, IRP_MJ_READ, io, 0}, {ok, ok, ok, ok, io}},
        {"nth", {0, ~0ull, 2, kAnyMajor, STATUS_CRC_ERROR, 0}, {ok, STATUS_CRC_ERROR, ok, ok, ok}},
        {"once", {0, ~0ull, 0, IRP_MJ_WRITE, STATUS_DISK_FULL, 1}, {STATUS_DISK_FULL, ok, ok, ok, ok}},
        {"flushes", {0, ~0ull, 0, IRP_MJ_FLUSH_BUFFERS, io, 0}, {ok, ok, ok, io, ok}},
        {"range just past", {4096, 8192, 0, kAnyMajor, io, 0}, {ok, ok, ok, io, ok}},
    };
    for (const FaultCase& c : cases) {
        // Each rule runs under both inline and worker completion, so the outcome must not depend
        // on which thread completes the request.
        for (Completion mode : {Completion::Inline, Completion::Worker}) {
            std::unique_ptr<TestDisk> disk = MakeDisk();
            disk->SetCompletion(mode);
            disk->AddFault(c.Rule);
            std::vector<UCHAR> data(4096, 0x5A);
            std::vector<std::unique_ptr<Sent>> sent;
            sent.push_back(Send(disk->Device(), IRP_MJ_WRITE, 0, data.data(), 4096));
            sent.push_back(Send(disk->Device(), IRP_MJ_READ, 0, data.data(), 4096));
            sent.push_back(Send(disk->Device(), IRP_MJ_WRITE, 8192, data.data(), 4096));
            sent.push_back(Send(disk->Device(), IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0));
            sent.push_back(Send(disk->Device(), IRP_MJ_READ, 8192, data.data(), 4096));
            for (size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i]->Wait(), c.Expected[i]) << c.Name << " request " << i;
                // Successful reads and writes report their 4096 bytes. The flush at index 3 and
                // any failed request report 0.
                EXPECT_EQ(sent[i]->Information, NT_SUCCESS(c.Expected[i]) && i != 3 ? 4096u : 0u);
            }
            // A failed write leaves the disk as it was.
            EXPECT_EQ(disk->Data()[0], NT_SUCCESS(c.Expected[0]) ? 0x5A : 0) << c.Name;
            // The log keeps one entry per request, failed ones included, each with its final
            // status.
            EXPECT_EQ(disk->Log().size(), 5u);
            EXPECT_EQ(disk->Log()[2].Status, c.Expected[2]);
        }
    }
}

// InlinePending marks the request pending and returns STATUS_PENDING, yet still completes on the
// sending thread before IoCallDriver returns. Plain Inline returns the success status itself.
TEST(TestDiskCompletion, InlineModesCompleteInsideTheSendingCall)
{
    for (Completion mode : {Completion::Inline, Completion::InlinePending}) {
        std::unique_ptr<TestDisk> disk = MakeDisk();
        disk->SetCompletion(mode);
        // A byte placed straight into the disk's store must appear in the read buffer, which shows
        // that the read copies from Data.
        disk->Data()[100] = 0x77;
        std::vector<UCHAR> buffer(512);
        auto sent = Send(disk->Device(), IRP_MJ_READ, 0, buffer.data(), 512);
        EXPECT_TRUE(sent->BeforeReturn);
        EXPECT_EQ(sent->Thread, std::this_thread::get_id());
        EXPECT_EQ(sent->Returned, mode == Completion::Inline ? STATUS_SUCCESS : STATUS_PENDING);
        EXPECT_EQ(sent->PendingReturned, mode == Completion::InlinePending);
        EXPECT_EQ(sent->Status, STATUS_SUCCESS);
        EXPECT_EQ(buffer[100], 0x77);
    }
}

// With no SetCompletion call the disk completes on a worker thread: IoCallDriver answers pending,
// and the routine runs elsewhere at DISPATCH_LEVEL.
TEST(TestDiskCompletion, WorkerCompletesOnItsOwnThreadAtDispatchLevel)
{
    std::unique_ptr<TestDisk> disk = MakeDisk();
    std::vector<UCHAR> buffer(4096);
    auto sent = Send(disk->Device(), IRP_MJ_WRITE, 4096, buffer.data(), 4096);
    EXPECT_EQ(sent->Returned, STATUS_PENDING);
    EXPECT_EQ(sent->Wait(), STATUS_SUCCESS);
    EXPECT_NE(sent->Thread, std::this_thread::get_id());
    EXPECT_EQ(sent->Irql, DISPATCH_LEVEL);
    EXPECT_TRUE(sent->PendingReturned);
}

// Three writes to one place, completed in a chosen order: the last to complete wins, as on a
// disk that reorders.
TEST(TestDiskCompletion, HeldRequestsCompleteInTheOrderReleased)
{
    std::unique_ptr<TestDisk> disk = MakeDisk();
    disk->SetCompletion(Completion::Held);
    std::atomic<int> counter{0};
    std::vector<std::vector<UCHAR>> data = {std::vector<UCHAR>(512, 1), std::vector<UCHAR>(512, 2),
                                            std::vector<UCHAR>(512, 3)};
    std::vector<std::unique_ptr<Sent>> sent;
    for (auto& d : data) {
        sent.push_back(Send(disk->Device(), IRP_MJ_WRITE, 1024, d.data(), 512, &counter));
    }
    // All three writes must be held before release, since ReleaseHeld picks them by their place
    // among the held requests.
    ASSERT_TRUE(disk->WaitForHeld(3, 1s));
    EXPECT_EQ(disk->Data()[1024], 0);  // nothing moved yet
    // The third write is released first and then the first. Each write reaches the store when
    // released, so byte 1024 ends as 1, the value of the last one released.
    disk->ReleaseHeld({2, 0});
    EXPECT_EQ(sent[2]->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(sent[0]->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(disk->HeldCount(), 1u);
    EXPECT_EQ(disk->Data()[1024], 1);
    // With no list, every request still held is released; here only the second write remains, so
    // byte 1024 becomes 2.
    disk->ReleaseHeld();
    EXPECT_EQ(sent[1]->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(disk->Data()[1024], 2);
    // Order comes from the shared counter, so completions ran in release order: 2, 0, then 1.
    EXPECT_EQ(sent[2]->Order, 0);
    EXPECT_EQ(sent[0]->Order, 1);
    EXPECT_EQ(sent[1]->Order, 2);
    EXPECT_TRUE(disk->WaitIdle(1s));
}

TEST(TestDiskCompletion, AReorderWindowCompletesEachGroupNewestFirst)
{
    std::unique_ptr<TestDisk> disk = MakeDisk();
    // With a window of 3, the three reads are gathered and completed newest first, giving
    // completion ranks 2, 1, 0 for sends 0, 1, 2.
    disk->SetReorderWindow(3);
    std::atomic<int> counter{0};
    std::vector<UCHAR> buffer(3 * 512);
    std::vector<std::unique_ptr<Sent>> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(Send(disk->Device(), IRP_MJ_READ, i * 512ull, buffer.data() + i * 512, 512, &counter));
    }
    for (auto& s : sent) {
        EXPECT_EQ(s->Wait(), STATUS_SUCCESS);
    }
    EXPECT_EQ(sent[2]->Order, 0);
    EXPECT_EQ(sent[1]->Order, 1);
    EXPECT_EQ(sent[0]->Order, 2);
}

TEST(TestDiskCompletion, ADelayedRequestIsStillOutstandingRightAfterItIsSent)
{
    std::unique_ptr<TestDisk> disk = MakeDisk();
    disk->SetDelay(100ms);
    std::vector<UCHAR> buffer(512);
    auto sent = Send(disk->Device(), IRP_MJ_READ, 0, buffer.data(), 512);
    // Right after sending, the 100 ms delay keeps the request's log entry pending, and WaitIdle
    // with no wait time answers false.
    EXPECT_EQ(disk->Log()[0].Status, STATUS_PENDING);
    EXPECT_FALSE(disk->WaitIdle(0ms));
    EXPECT_EQ(sent->Wait(), STATUS_SUCCESS);
}

TEST(TestDiskCompletion, DestroyingTheDiskCompletesHeldRequests)
{
    std::unique_ptr<TestDisk> disk = MakeDisk();
    disk->SetCompletion(Completion::Held);
    std::vector<UCHAR> buffer(512);
    auto sent = Send(disk->Device(), IRP_MJ_READ, 0, buffer.data(), 512);
    ASSERT_TRUE(disk->WaitForHeld(1, 1s));
    // Destroying the disk while a request is held must still complete that request, with success,
    // instead of leaving the caller waiting forever.
    disk.reset();
    EXPECT_EQ(sent->Wait(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace zyn::disk
