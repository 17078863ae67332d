// Worker threads: runs at creation, on wake-ups and on the interval; disabling, stopping and
// functions that raise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drv/pooltags.h"
#include "km/kernel.h"
#include "memory/worker.h"

namespace {

using namespace std::chrono_literals;

// What a test's worker function does and what it saw.
struct Probe {
    // Counted at the very start of each run, before any hold, so a run that is parked on Hold
    // already shows here; the tests wait on this to know a run has begun.
    std::atomic<int> Runs{0};
    std::atomic<bool> Raise{false};     // leave each run with ExRaiseStatus
    std::atomic<bool> Hold{false};      // the run waits here until cleared
    std::atomic<bool> Holding{false};   // a run is waiting on Hold
    std::atomic<int> Finished{0};       // runs that reached their end
    // Starts at HIGH_LEVEL, which a run at PASSIVE_LEVEL would not store, so reading PASSIVE_LEVEL
    // later shows that a run stored it.
    std::atomic<KIRQL> Irql{HIGH_LEVEL};
};

// Records the IRQL and the run first. It then loops while Hold is set, raising Holding so another
// thread can tell the run is parked. Finished counts only runs that got past the hold, and the
// raise comes after that count, so a raising run still counts as finished.
void ProbeRun(PVOID context)
{
    auto* probe = static_cast<Probe*>(context);
    probe->Irql.store(KeGetCurrentIrql());
    probe->Runs.fetch_add(1);
    while (probe->Hold.load()) {
        probe->Holding.store(true);
        std::this_thread::sleep_for(1ms);
    }
    probe->Holding.store(false);
    probe->Finished.fetch_add(1);
    if (probe->Raise.load()) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
}

// Waits up to five seconds for runs to reach at least n.
bool WaitForRuns(const Probe& probe, int n)
{
    // Returns false after five seconds, so a worker that never runs fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (probe.Runs.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives a worker time to run when it should not; a run that should follow would come in far
// less than this.
void Settle() { std::this_thread::sleep_for(30ms); }

// TearDown checks that each test stopped its worker: no allocations left under either worker tag,
// and as many live system threads as at SetUp.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { threadsAtStart_ = ZynLiveSystemThreads(); }
    void TearDown() override
    {
        ZynPoolClearFaults();
        EXPECT_EQ(ZynPoolQueryTag(TAG_WORKER).Allocations, 0);
        EXPECT_EQ(ZynPoolQueryTag(TAG_WORKER_EVENT).Allocations, 0);
        EXPECT_EQ(ZynLiveSystemThreads(), threadsAtStart_);
    }

    Probe probe_;
    LONG threadsAtStart_ = 0;
};

TEST_F(WorkerTest, WithoutIntervalRunsAtCreationThenOnlyWhenWoken)
{
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    EXPECT_EQ(probe_.Irql.load(), PASSIVE_LEVEL);
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 1);
    SignalWorker(worker);
    ASSERT_TRUE(WaitForRuns(probe_, 2));
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 2);
    StopWorker(worker);
}

// The three signals reach the auto-reset event while the first run is held. The event holds one
// set state, so exactly one more run follows and the count stays at 2.
TEST_F(WorkerTest, WakeUpsDuringARunGiveOneFurtherRun)
{
    probe_.Hold.store(true);
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    for (int i = 0; i < 3; ++i) {
        SignalWorker(worker);
    }
    probe_.Hold.store(false);
    ASSERT_TRUE(WaitForRuns(probe_, 2));
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 2);
    StopWorker(worker);
}

TEST_F(WorkerTest, DisabledWorkerIgnoresWakeUpsAndRunsWhenEnabled)
{
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    // A disabled worker waits without a timeout, and SignalWorker sets nothing while Enabled is 0,
    // so the signal below gives no run. Enabling sets the event itself, which gives run 2 with no
    // further signal.
    EnableWorker(worker, FALSE);
    SignalWorker(worker);
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 1);
    EnableWorker(worker, TRUE);
    ASSERT_TRUE(WaitForRuns(probe_, 2));
    StopWorker(worker);
}

TEST_F(WorkerTest, DisabledWorkerWithAnIntervalStopsRunning)
{
    // A 1 ms interval with no signals: three runs can come only from timed-out waits.
    Worker* worker = CreateWorker(ProbeRun, 1, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 3));
    EnableWorker(worker, FALSE);
    Settle();  // a run under way may still end
    const int runs = probe_.Runs.load();
    Settle();
    EXPECT_EQ(probe_.Runs.load(), runs);
    StopWorker(worker);
}

TEST_F(WorkerTest, IntervalTakesEffectAtTheNextWait)
{
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    // The interval is set once the worker is in its wait: set while the first run is still under
    // way, it would already bound the wait that follows.
    while (probe_.Finished.load() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    Settle();
    // The worker's current wait read Interval before it began and has no timeout, so Runs stays at
    // 1. The signal ends that wait, and every later wait reads the 1 ms interval.
    SetWorkerInterval(worker, 1);
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 1) << "the wait under way has no timeout";
    SignalWorker(worker);
    EXPECT_TRUE(WaitForRuns(probe_, 5)) << "later waits time out after 1 ms";
    StopWorker(worker);
}

TEST_F(WorkerTest, RaisingFunctionDoesNotEndTheWorker)
{
    probe_.Raise.store(true);
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    SignalWorker(worker);
    ASSERT_TRUE(WaitForRuns(probe_, 2));
    SignalWorker(worker);
    ASSERT_TRUE(WaitForRuns(probe_, 3));
    StopWorker(worker);
}

TEST_F(WorkerTest, StopWaitsForTheRunningFunction)
{
    probe_.Hold.store(true);
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    // Frees the hold 20 ms after the run is parked, while StopWorker below is blocked on the
    // thread object. Stop is set before the wake-up, so the loop ends without a second run.
    std::thread release([this] {
        while (!probe_.Holding.load()) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        probe_.Hold.store(false);
    });
    StopWorker(worker);
    EXPECT_EQ(probe_.Finished.load(), 1);
    EXPECT_EQ(probe_.Runs.load(), 1) << "a stopped worker does not run again";
    release.join();
}

TEST_F(WorkerTest, SignalIsAllowedInsideARaisedSection)
{
    Worker* worker = CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test");
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(WaitForRuns(probe_, 1));
    // SignalWorker only sets an event, which is allowed up to DISPATCH_LEVEL, as worker.h states.
    KIRQL irql = KeRaiseIrqlToDpcLevel();
    SignalWorker(worker);
    KeLowerIrql(irql);
    ASSERT_TRUE(WaitForRuns(probe_, 2));
    StopWorker(worker);
}

TEST_F(WorkerTest, NullWorkerIsAccepted)
{
    // Each entry point returns at once when given null.
    SignalWorker(nullptr);
    EnableWorker(nullptr, TRUE);
    SetWorkerInterval(nullptr, 5);
    StopWorker(nullptr);
}

class WorkerCreateFailure : public WorkerTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(WorkerCreateFailure, FreesWhatItTookAndStartsNoThread)
{
    // Makes the first allocation under the given tag fail. With TAG_WORKER_EVENT the worker record
    // is already allocated and must be freed, and TearDown's tag counts check that.
    ZynPoolFailNth(GetParam(), 1);
    EXPECT_EQ(CreateWorker(ProbeRun, WORKER_NO_INTERVAL, &probe_, "test"), nullptr);
    Settle();
    EXPECT_EQ(probe_.Runs.load(), 0);
}

// Names each instance after the failed allocation, so a failure report shows which one it was.
INSTANTIATE_TEST_SUITE_P(Allocations, WorkerCreateFailure, ::testing::Values(TAG_WORKER, TAG_WORKER_EVENT),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return info.param == TAG_WORKER ? std::string("Worker") : std::string("WakeEvent");
                         });

}  // namespace
