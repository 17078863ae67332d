// The fault disk over a test disk: failed requests never reach the disk below and move no data,
// random failures follow their seed, held requests go down newest first, the faults apply only
// while their file exists, and a closing fault disk sends down what it still holds.
#include "disk/faultdisk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "disk/testdisk.h"
#include "sender.h"

namespace zyn::disk {
namespace {

using testing::Send;
using testing::Sent;

// A fault disk over a 1 MB test disk that completes inside the call (so anything that reaches it
// shows in its log and its bytes at once).
struct Stack {
    TestDisk* Below = nullptr;
    std::unique_ptr<FaultDisk> Top;

    explicit Stack(const std::string& text)
    {
        FaultPlan plan;
        EXPECT_EQ(ParseFaultPlan(text, &plan), "");
        std::unique_ptr<TestDisk> below;
        EXPECT_EQ(TestDisk::Create(1 << 20, &below), STATUS_SUCCESS);
        below->SetCompletion(Completion::Inline);
        Below = below.get();
        EXPECT_EQ(FaultDisk::Wrap(std::move(below), plan, &Top), STATUS_SUCCESS);
    }
};

TEST(FaultDisk, FailedRequestsNeverReachTheDiskBelow)
{
    struct Case {
        const char* Plan;
        // Sent in order: write 0..4K, read 0..4K, write 8K..12K, flush, read 8K..12K.
        bool Fails[5];
    };
    const Case cases[] = {
        {"seed=1", {false, false, false, false, false}},
        {"write-fail=8192+1", {false, false, true, false, false}},
        {"read-fail=12287+1", {false, false, false, false, true}},
        {"fail=4095+2", {true, true, false, false, false}},
        {"fail=4096+4096", {false, false, false, false, false}},  // touches neither page
        {"flush-fail", {false, false, false, true, false}},
        {"write-fail-rate=1,read-fail-rate=1,flush-fail-rate=1", {true, true, true, true, true}},
        {"write-fail=0+1,delay-ms=1,reorder=2", {true, false, false, false, false}},
    };
    for (const Case& c : cases) {
        Stack stack(c.Plan);
        stack.Below->Data()[8192] = 0x11;
        std::vector<UCHAR> written(4096, 0x5A);
        std::vector<UCHAR> first(4096, 0xEE);
        std::vector<UCHAR> second(4096, 0xEE);
        std::vector<std::unique_ptr<Sent>> sent;
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_WRITE, 0, written.data(), 4096));
        sent[0]->Wait();  // the read after it sees it
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_READ, 0, first.data(), 4096));
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_WRITE, 8192, written.data(), 4096));
        sent[2]->Wait();
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0));
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_READ, 8192, second.data(), 4096));
        size_t failed = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            const NTSTATUS expected = c.Fails[i] ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
            EXPECT_EQ(sent[i]->Wait(), expected) << c.Plan << " request " << i;
            EXPECT_EQ(sent[i]->Information, c.Fails[i] || i == 3 ? 0u : 4096u) << c.Plan << " request " << i;
            failed += c.Fails[i] ? 1 : 0;
        }
        EXPECT_EQ(stack.Below->Log().size(), 5 - failed) << c.Plan;
        // A failed write leaves the disk as it was; a failed read leaves the buffer as it was.
        EXPECT_EQ(stack.Below->Data()[0], c.Fails[0] ? 0 : 0x5A) << c.Plan;
        EXPECT_EQ(stack.Below->Data()[8192], c.Fails[2] ? 0x11 : 0x5A) << c.Plan;
        EXPECT_EQ(first[0], c.Fails[1] ? 0xEE : stack.Below->Data()[0]) << c.Plan;
        EXPECT_EQ(second[0], c.Fails[4] ? 0xEE : stack.Below->Data()[8192]) << c.Plan;
        const FaultCounts counts = stack.Top->Counts();
        EXPECT_EQ(counts.FailedWrites, (c.Fails[0] ? 1u : 0u) + (c.Fails[2] ? 1u : 0u)) << c.Plan;
        EXPECT_EQ(counts.FailedReads, (c.Fails[1] ? 1u : 0u) + (c.Fails[4] ? 1u : 0u)) << c.Plan;
        EXPECT_EQ(counts.FailedFlushes, c.Fails[3] ? 1u : 0u) << c.Plan;
        EXPECT_EQ(counts.Passed, 5 - failed) << c.Plan;
    }
}

// Which of 200 writes, sent one at a time, fail.
std::vector<bool> Outcomes(const std::string& plan)
{
    Stack stack(plan);
    std::vector<UCHAR> data(512, 1);
    std::vector<bool> failed;
    for (int i = 0; i < 200; ++i) {
        failed.push_back(!NT_SUCCESS(Send(stack.Top->Device(), IRP_MJ_WRITE, 512ull * i, data.data(), 512)->Wait()));
    }
    return failed;
}

TEST(FaultDisk, RandomFailuresFollowTheirSeedAndRate)
{
    const std::vector<bool> seven = Outcomes("write-fail-rate=0.3,seed=7");
    EXPECT_EQ(Outcomes("write-fail-rate=0.3,seed=7"), seven);
    EXPECT_NE(Outcomes("write-fail-rate=0.3,seed=8"), seven);
    size_t count = 0;
    for (bool failed : seven) {
        count += failed ? 1 : 0;
    }
    // 200 draws at 0.3: 60 expected; this band is more than six standard deviations wide.
    EXPECT_GT(count, 20u);
    EXPECT_LT(count, 100u);
    // Reads draw only for reads.
    for (bool failed : Outcomes("read-fail-rate=1")) {
        EXPECT_FALSE(failed);
    }
}

// Four writes to one place, held as a group: they go down newest first, so the oldest lands last
// and wins, as on a disk that reorders; they also complete in that order.
TEST(FaultDisk, AGroupGoesDownNewestFirst)
{
    Stack stack("reorder=4");
    std::atomic<int> counter{0};
    std::vector<std::vector<UCHAR>> data;
    for (UCHAR i = 1; i <= 4; ++i) {
        data.emplace_back(512, i);
    }
    std::vector<std::unique_ptr<Sent>> sent;
    for (auto& d : data) {
        sent.push_back(Send(stack.Top->Device(), IRP_MJ_WRITE, 1024, d.data(), 512, &counter));
        EXPECT_EQ(sent.back()->Returned, STATUS_PENDING);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i]->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(sent[i]->Order, 3 - i);
    }
    EXPECT_EQ(stack.Below->Data()[1024], 1);
    EXPECT_EQ(stack.Top->Counts().Held, 4u);
}

// A group that never fills, and requests still waiting out their delay when the disk closes,
// still go down.
TEST(FaultDisk, NothingHeldIsLeftBehind)
{
    Stack stack("reorder=64,delay-ms=50");
    std::vector<UCHAR> data(512, 9);
    auto a = Send(stack.Top->Device(), IRP_MJ_WRITE, 0, data.data(), 512);
    auto b = Send(stack.Top->Device(), IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0);
    stack.Top.reset();
    EXPECT_EQ(a->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(b->Wait(), STATUS_SUCCESS);
}

TEST(FaultDisk, FaultsApplyOnlyWhileTheirFileExists)
{
    const std::string flag = ::testing::TempDir() + "faultdisk-flag-" + std::to_string(::getpid());
    std::remove(flag.c_str());
    Stack stack("fail=0+1m,while-file=" + flag);
    std::vector<UCHAR> data(512, 3);
    EXPECT_EQ(Send(stack.Top->Device(), IRP_MJ_WRITE, 0, data.data(), 512)->Wait(), STATUS_SUCCESS);
    std::FILE* made = std::fopen(flag.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    EXPECT_EQ(Send(stack.Top->Device(), IRP_MJ_WRITE, 0, data.data(), 512)->Wait(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Send(stack.Top->Device(), IRP_MJ_READ, 0, data.data(), 512)->Wait(), STATUS_IO_DEVICE_ERROR);
    std::remove(flag.c_str());
    EXPECT_EQ(Send(stack.Top->Device(), IRP_MJ_READ, 0, data.data(), 512)->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(stack.Below->Log().size(), 2u);
}

TEST(FaultDisk, ItsDeviceIsOneLocationDeeperAndAsLong)
{
    Stack stack("seed=1");
    EXPECT_EQ(stack.Top->Device()->StackSize, stack.Below->Device()->StackSize + 1);
    EXPECT_EQ(stack.Top->Length(), 1u << 20);
    std::unique_ptr<FaultDisk> none;
    EXPECT_EQ(FaultDisk::Wrap(nullptr, FaultPlan(), &none), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zyn::disk
