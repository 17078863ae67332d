// The cache engine's request paths, each against the bare operation it is built on, on the same
// pages in the same order.
//
// Prints, after the benchmark table, time per page of the engine's path over time per page of
// its peer:
//   - 4 KB random read hits through DispatchRequest on one and two threads, over LoadPage alone
//     on the same stored chains (goal: at most 1.25);
//   - write-back absorption of 4 KB writes to cached pages, over StorePage alone of the same
//     pages (goal: at most 1.25);
//   - the read miss path (lookup, disk read through the io_uring disk, page entered), over a
//     plain read of the same file sent straight to the same io_uring disk (goal: at most 1.10);
//     once with the file in the host's page cache and once opened with O_DIRECT, where the read
//     reaches the device and the page's compression weighs less.
// Every figure is measured twice: from separate runs (best of three, wall clock, with processor
// time in brackets where all the work runs on the benchmark's own threads), and paired, the two
// operations taking turns in blocks on the same thread (median of three), which keeps a loaded
// machine's noise on both sides alike. The checks line confirms that hits hit, writes were
// absorbed and misses missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "engine_rig.h"
#include "frame/globals.h"
#include "page_corpus.h"

namespace {

constexpr ULONG kHitPages = 1024;     // pages read and written as hits: 4 MB
constexpr ULONG kMissPages = 49152;   // pages read as misses: 192 MB, 96 per bin
constexpr ULONG kMissSteps = 4000;    // reads of each miss benchmark run: no page is read twice
constexpr ULONG kCachePages = 2048;   // 512 bins of 8 tags
constexpr UCHAR kPolicy = 0xF1;       // write-back, with every engine feature
constexpr int kRepetitions = 3;

struct Environment {
    rig::Engine Engine;
    std::vector<corpus::CorpusPage> Pages;        // kHitPages pages; disk page i holds Pages[i % kHitPages]
    std::vector<PMDL> PageMdls;                   // an MDL over each page of Pages, for writes
    std::vector<ULONG> HitOrder;                  // a random order of the hit pages
    std::vector<ULONG> MissOrder;                 // a random order of the miss pages
    std::vector<std::pair<BlockChain, UCHAR>> Stored;  // the cached hit pages' chains and kinds
    std::atomic<ULONG> DiskCursor{0};             // next position in MissOrder of each miss benchmark
    std::atomic<ULONG> MissCursor{0};
    std::atomic<ULONG> DirectCursor{0};                // next position of the O_DIRECT miss benchmark
};
Environment* g_env = nullptr;

void FillPage(ULONG page, UCHAR* bytes) { std::memcpy(bytes, g_env->Pages[page % kHitPages].Bytes.data(), rig::Engine::kPage); }

std::vector<ULONG> Shuffled(ULONG count, std::uint32_t seed)
{
    std::vector<ULONG> order(count);
    for (ULONG i = 0; i < count; i++) {
        order[i] = i;
    }
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

// Reads every hit page through the cache until all are held (the pool may still be growing on
// the first pass, and misses or writes may have evicted or moved pages since), then keeps the
// chains of their tags for the bare loads.
void Warm(const benchmark::State&)
{
    rig::PageRequest request;
    rig::Engine& engine = g_env->Engine;
    for (int pass = 0; pass < 20; pass++) {
        ULONG missing = 0;
        for (ULONG page = 0; page < kHitPages; page++) {
            if (engine.Find(page) == nullptr) {
                missing++;
                request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_READ, ULONGLONG{page} * rig::Engine::kPage,
                                     kPolicy);
            }
        }
        if (missing == 0) {
            break;
        }
        engine.WaitForFreeBlocks(4096);
    }
    g_env->Stored.clear();
    for (ULONG page = 0; page < kHitPages; page++) {
        CacheTag* tag = engine.Find(page);
        if (tag == nullptr || tag->Chain == nullptr) {
            std::fprintf(stderr, "engine_bench: page %u did not stay in the cache\n", page);
            std::exit(1);
        }
        g_env->Stored.emplace_back(tag->Chain, tag->StorageKind);
    }
}

// Writes back the pages the write benchmarks left dirty, so that misses can evict freely.
void CleanCache(const benchmark::State&) { g_env->Engine.Clean(); }

// Where a thread starts in an order of count entries.
ULONG StartOf(const benchmark::State& state, std::size_t count)
{
    return static_cast<ULONG>(count * static_cast<std::size_t>(state.thread_index()) /
                              static_cast<std::size_t>(state.threads()));
}

void BM_LoadPageAlone(benchmark::State& state)
{
    std::vector<std::pair<BlockChain, UCHAR>> stored = g_env->Stored;  // LoadPage may move a chain
    std::vector<UCHAR> page(rig::Engine::kPage);
    const auto& order = g_env->HitOrder;
    ULONG next = StartOf(state, order.size());
    for (auto _ : state) {
        auto& [chain, kind] = stored[order[next]];
        if (LoadPage(g_env->Engine.Codec(), g_env->Engine.Pool(), &chain, kind, page.data()) != STATUS_SUCCESS) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(page.data());
        next = next + 1 == order.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineReadHit(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    rig::PageRequest request;
    const auto& order = g_env->HitOrder;
    ULONG next = StartOf(state, order.size());
    const ULONGLONG hitsBefore = Counter64Get(&ZynStatistics.ReadHitBytes);
    for (auto _ : state) {
        if (request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_READ, ULONGLONG{order[next]} * rig::Engine::kPage,
                                 kPolicy) != STATUS_SUCCESS) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(request.Data());
        next = next + 1 == order.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Both threads count into the same counter: the share covers the whole run.
        const double pages = static_cast<double>(Counter64Get(&ZynStatistics.ReadHitBytes) - hitsBefore) / rig::Engine::kPage;
        state.counters["hit_share"] = pages / static_cast<double>(state.iterations() * state.threads());
    }
}

// The page written at step n of the write benchmarks: pages change their contents every pass.
ULONG ContentOf(ULONG page, ULONG pass) { return (page + pass + 1) % kHitPages; }

void BM_StorePageAlone(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    std::vector<BlockChain> slots(kHitPages, nullptr);
    std::vector<UCHAR> kinds(kHitPages);
    for (ULONG i = 0; i < kHitPages; i++) {
        StorePage(engine.Codec(), engine.Pool(), g_env->Pages[i].Bytes.data(), kPolicy, &slots[i], &kinds[i]);
    }
    const auto& order = g_env->HitOrder;
    ULONG next = 0;
    ULONG pass = 0;
    for (auto _ : state) {
        const ULONG page = order[next];
        if (StorePage(engine.Codec(), engine.Pool(), g_env->Pages[ContentOf(page, pass)].Bytes.data(), kPolicy,
                      &slots[page], &kinds[page]) != STATUS_SUCCESS) {
            state.SkipWithError("store failed");
            break;
        }
        if (++next == order.size()) {
            next = 0;
            pass++;
        }
    }
    state.SetItemsProcessed(state.iterations());
    for (BlockChain chain : slots) {
        FreeBlockChain(engine.Pool(), chain);
    }
}

void BM_EngineWriteBack(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    rig::PageRequest request;
    const auto& order = g_env->HitOrder;
    ULONG next = 0;
    ULONG pass = 0;
    const ULONGLONG replacedBefore = Counter64Get(&ZynStatistics.WriteReplaceBytes);
    for (auto _ : state) {
        const ULONG page = order[next];
        if (request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_WRITE, ULONGLONG{page} * rig::Engine::kPage,
                                 kPolicy, g_env->PageMdls[ContentOf(page, pass)]) != STATUS_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
        if (++next == order.size()) {
            next = 0;
            pass++;
        }
    }
    state.SetItemsProcessed(state.iterations());
    const double pages = static_cast<double>(Counter64Get(&ZynStatistics.WriteReplaceBytes) - replacedBefore) / rig::Engine::kPage;
    state.counters["absorbed_share"] = pages / static_cast<double>(state.iterations());
}

// The disk offset of step n of the miss benchmarks.
ULONGLONG MissOffset(ULONG step) { return ULONGLONG{kHitPages + g_env->MissOrder[step % kMissPages]} * rig::Engine::kPage; }

void BM_DiskRead(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    rig::PageRequest request;
    for (auto _ : state) {
        const ULONG step = g_env->DiskCursor.fetch_add(1, std::memory_order_relaxed);
        if (request.ToDevice(engine.Device(), IRP_MJ_READ, MissOffset(step)) != STATUS_SUCCESS) {
            state.SkipWithError("disk read failed");
            break;
        }
        benchmark::DoNotOptimize(request.Data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineReadMiss(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    rig::PageRequest request;
    const ULONGLONG missesBefore = Counter64Get(&ZynStatistics.ReadMissBytes);
    for (auto _ : state) {
        const ULONG step = g_env->MissCursor.fetch_add(1, std::memory_order_relaxed);
        if (request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_READ, MissOffset(step), kPolicy) !=
            STATUS_SUCCESS) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(request.Data());
    }
    state.SetItemsProcessed(state.iterations());
    const double pages = static_cast<double>(Counter64Get(&ZynStatistics.ReadMissBytes) - missesBefore) / rig::Engine::kPage;
    state.counters["miss_share"] = pages / static_cast<double>(state.iterations());
}

// Paired runs: the bare operation and the engine's path take turns in blocks of kBlock pages on
// the same thread, each timed on its own, so that whatever else the machine does falls on both
// alike. Consecutive blocks work on consecutive stretches of the same order of pages. The
// counter "ratio" is the engine's time over the bare operation's.
constexpr ULONG kBlock = 128;

template <typename Bare, typename Engine>
void Paired(benchmark::State& state, Bare bare, Engine engine)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration bareTime{};
    Clock::duration engineTime{};
    ULONG step = 0;
    for (auto _ : state) {
        const bool engineTurn = (step / kBlock) % 2 == 1;
        const Clock::time_point begin = Clock::now();
        const bool ok = engineTurn ? engine(step) : bare(step);
        const Clock::duration spent = Clock::now() - begin;
        (engineTurn ? engineTime : bareTime) += spent;
        if (!ok) {
            state.SkipWithError(engineTurn ? "engine operation failed" : "bare operation failed");
            break;
        }
        step++;
    }
    state.SetItemsProcessed(state.iterations());
    const double ratio = bareTime.count() > 0 ? static_cast<double>(engineTime.count()) / static_cast<double>(bareTime.count()) : 0.0;
    state.counters["ratio"] = benchmark::Counter(ratio, benchmark::Counter::kAvgThreads);
}

void BM_PairedReadHit(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    std::vector<std::pair<BlockChain, UCHAR>> stored = g_env->Stored;
    std::vector<UCHAR> page(rig::Engine::kPage);
    rig::PageRequest request;
    const auto& order = g_env->HitOrder;
    const ULONG start = StartOf(state, order.size());
    auto at = [&](ULONG step) { return order[(start + step) % order.size()]; };
    Paired(
        state,
        [&](ULONG step) {
            auto& [chain, kind] = stored[at(step)];
            const bool ok = LoadPage(engine.Codec(), engine.Pool(), &chain, kind, page.data()) == STATUS_SUCCESS;
            benchmark::DoNotOptimize(page.data());
            return ok;
        },
        [&](ULONG step) {
            const bool ok = request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_READ,
                                                 ULONGLONG{at(step)} * rig::Engine::kPage, kPolicy) == STATUS_SUCCESS;
            benchmark::DoNotOptimize(request.Data());
            return ok;
        });
}

void BM_PairedWriteBack(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    std::vector<BlockChain> slots(kHitPages, nullptr);
    std::vector<UCHAR> kinds(kHitPages);
    for (ULONG i = 0; i < kHitPages; i++) {
        StorePage(engine.Codec(), engine.Pool(), g_env->Pages[i].Bytes.data(), kPolicy, &slots[i], &kinds[i]);
    }
    rig::PageRequest request;
    const auto& order = g_env->HitOrder;
    Paired(
        state,
        [&](ULONG step) {
            const ULONG page = order[step % kHitPages];
            return StorePage(engine.Codec(), engine.Pool(), g_env->Pages[ContentOf(page, step / kHitPages)].Bytes.data(),
                             kPolicy, &slots[page], &kinds[page]) == STATUS_SUCCESS;
        },
        [&](ULONG step) {
            const ULONG page = order[step % kHitPages];
            return request.ThroughCache(engine.Cache(), engine.Record(), IRP_MJ_WRITE, ULONGLONG{page} * rig::Engine::kPage,
                                        kPolicy, g_env->PageMdls[ContentOf(page, step / kHitPages)]) == STATUS_SUCCESS;
        });
    for (BlockChain chain : slots) {
        FreeBlockChain(engine.Pool(), chain);
    }
}

// Paired read misses on the disk opened normally (the file's pages sit in the host's page
// cache) when state.range(0) is 0, or on the disk opened with O_DIRECT (reads reach the device)
// when it is 1. Each has its own cursor: pages of the two disks are different pages to the cache.
void BM_PairedReadMiss(benchmark::State& state)
{
    rig::Engine& engine = g_env->Engine;
    rig::PageRequest request;
    const bool direct = state.range(0) == 1;
    std::atomic<ULONG>& cursor = direct ? g_env->DirectCursor : g_env->MissCursor;
    DiskRecord* record = direct ? engine.DirectRecord() : engine.Record();
    PDEVICE_OBJECT device = direct ? engine.DirectDevice() : engine.Device();
    const ULONG start = cursor.load();
    const ULONGLONG missesBefore = Counter64Get(&ZynStatistics.ReadMissBytes);
    ULONG engineReads = 0;
    Paired(
        state,
        [&](ULONG step) {
            const bool ok = request.ToDevice(device, IRP_MJ_READ, MissOffset(start + step)) == STATUS_SUCCESS;
            benchmark::DoNotOptimize(request.Data());
            return ok;
        },
        [&](ULONG step) {
            engineReads++;
            const bool ok =
                request.ThroughCache(engine.Cache(), record, IRP_MJ_READ, MissOffset(start + step), kPolicy) == STATUS_SUCCESS;
            benchmark::DoNotOptimize(request.Data());
            return ok;
        });
    cursor.fetch_add(static_cast<ULONG>(state.iterations()));
    const double pages = static_cast<double>(Counter64Get(&ZynStatistics.ReadMissBytes) - missesBefore) / rig::Engine::kPage;
    state.counters["miss_share"] = engineReads > 0 ? pages / engineReads : 0.0;
}

BENCHMARK(BM_LoadPageAlone)->Setup(Warm)->Threads(1)->Threads(2)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_EngineReadHit)->Setup(Warm)->Threads(1)->Threads(2)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_StorePageAlone)->Setup(Warm)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_EngineWriteBack)->Setup(Warm)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_DiskRead)->Setup(CleanCache)->Iterations(kMissSteps)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_EngineReadMiss)->Setup(CleanCache)->Iterations(kMissSteps)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PairedReadHit)->Setup(Warm)->Threads(1)->Threads(2)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PairedWriteBack)->Setup(Warm)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PairedReadMiss)->Setup(CleanCache)->Arg(0)->Arg(1)->Iterations(2 * kMissSteps)->UseRealTime()->Repetitions(kRepetitions);

// Keeps the best run of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            std::string key = run.run_name.function_name + "/t" + std::to_string(run.threads);
            if (!run.run_name.args.empty()) {
                key += "/" + run.run_name.args;
            }
            auto ratio = run.counters.find("ratio");
            if (ratio != run.counters.end()) {
                ratios_[key].push_back(ratio->second.value);
            }
            Best& best = best_[key];
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && rate->second.value > best.Rate) {
                best.Rate = rate->second.value;
                best.Counters.clear();
                for (const auto& [name, counter] : run.counters) {
                    best.Counters[name] = counter.value;
                }
            }
            const double cpu = run.GetAdjustedCPUTime();
            if (best.Cpu == 0 || cpu < best.Cpu) {
                best.Cpu = cpu;
            }
        }
    }

    void PrintRatios()
    {
        std::printf("\nRatios: engine time per page / bare operation time per page, best of %d runs each,\n"
                    "measured in this run (wall clock; processor time in brackets)\n",
                    kRepetitions);
        for (int threads : {1, 2}) {
            Line("4 KB random read hit / LoadPage alone", "BM_EngineReadHit", "BM_LoadPageAlone", threads, "<= 1.25", true);
        }
        Line("4 KB write-back write / StorePage alone", "BM_EngineWriteBack", "BM_StorePageAlone", 1, "<= 1.25", true);
        Line("4 KB read miss / plain read of the uring disk", "BM_EngineReadMiss", "BM_DiskRead", 1, "<= 1.10", false);
        std::printf("\nPaired ratios: the engine's path and the bare operation take turns in blocks of %u pages\n"
                    "on the same thread (median of %d runs; the steadier figure on a loaded machine)\n",
                    kBlock, kRepetitions);
        for (int threads : {1, 2}) {
            PairedLine("4 KB random read hit / LoadPage alone", "BM_PairedReadHit", threads, "<= 1.25");
        }
        PairedLine("4 KB write-back write / StorePage alone", "BM_PairedWriteBack", 1, "<= 1.25");
        PairedLine("4 KB read miss / plain read of the uring disk", "BM_PairedReadMiss", 1, "<= 1.10", "/0");
        PairedLine("  the same, the file opened with O_DIRECT", "BM_PairedReadMiss", 1, "<= 1.10", "/1");
        std::printf("\n  checks: read hits served from the cache %.3f (t1) %.3f (t2), writes absorbed %.3f, reads "
                    "that missed %.3f\n",
                    Counter("BM_EngineReadHit/t1", "hit_share"), Counter("BM_EngineReadHit/t2", "hit_share"),
                    Counter("BM_EngineWriteBack/t1", "absorbed_share"), Counter("BM_EngineReadMiss/t1", "miss_share"));
        std::printf("          paired reads that missed %.3f, with O_DIRECT %.3f\n", Counter("BM_PairedReadMiss/t1/0", "miss_share"),
                    Counter("BM_PairedReadMiss/t1/1", "miss_share"));
    }

private:
    struct Best {
        double Rate = 0;
        double Cpu = 0;
        std::map<std::string, double> Counters;
    };

    double Counter(const std::string& key, const std::string& name)
    {
        auto it = best_.find(key);
        if (it == best_.end()) {
            return 0;
        }
        auto counter = it->second.Counters.find(name);
        return counter == it->second.Counters.end() ? 0 : counter->second;
    }

    void Line(const char* what, const std::string& engine, const std::string& bare, int threads, const char* goal,
              bool withCpu)
    {
        const std::string suffix = "/t" + std::to_string(threads);
        const Best& e = best_[engine + suffix];
        const Best& b = best_[bare + suffix];
        const double wall = e.Rate > 0 ? b.Rate / e.Rate : 0.0;
        if (withCpu) {
            std::printf("  %-46s t%d: %6.2f [%4.2f]   (goal %s)\n", what, threads, wall, b.Cpu > 0 ? e.Cpu / b.Cpu : 0.0,
                        goal);
        } else {
            std::printf("  %-46s t%d: %6.2f          (goal %s)\n", what, threads, wall, goal);
        }
    }

    void PairedLine(const char* what, const std::string& function, int threads, const char* goal,
                    const std::string& args = "")
    {
        std::vector<double> values = ratios_[function + "/t" + std::to_string(threads) + args];
        double median = 0;
        if (!values.empty()) {
            std::sort(values.begin(), values.end());
            median = values[values.size() / 2];
        }
        std::printf("  %-46s t%d: %6.2f          (goal %s)\n", what, threads, median, goal);
    }

    std::map<std::string, Best> best_;
    std::map<std::string, std::vector<double>> ratios_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    auto env = std::make_unique<Environment>();
    g_env = env.get();
    env->Pages = corpus::Build(kHitPages, 20261212);
    env->HitOrder = Shuffled(kHitPages, 1);
    env->MissOrder = Shuffled(kMissPages, 2);
    if (!env->Engine.Create(kHitPages + kMissPages, kCachePages, kHitPages, FillPage) || !env->Engine.AddDirectDisk()) {
        env->Engine.Destroy();
        return 1;
    }
    for (auto& page : env->Pages) {
        PMDL mdl = IoAllocateMdl(page.Bytes.data(), rig::Engine::kPage, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        env->PageMdls.push_back(mdl);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    env->Engine.Destroy();
    for (PMDL mdl : env->PageMdls) {
        IoFreeMdl(mdl);
    }
    g_env = nullptr;
    benchmark::Shutdown();
    return 0;
}
