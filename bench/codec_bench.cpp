// Page codec and chunk pool throughput, against the bare LZO calls and memcpy on the same pages.
//
// Prints, after the benchmark table:
//   - the corpus's compressibility, per kind of page;
//   - StorePage and LoadPage time per page as a ratio to bare lzo1x_1_12_compress and
//     lzo1x_decompress_safe on the same pages (goal: at most 1.15);
//   - raw LoadPage throughput as a ratio to memcpy of 4096 bytes (goal: at least 0.5);
//   - the bit-balance pass over a page as a ratio to memcpy of 4096 bytes (both read the page
//     once; the pass should cost no more than the copy);
//   - two threads' throughput as a ratio to one thread's (goal: at least 1.8);
//   - the process's resident memory while a pool grows to 64 chunks and drains back.
#include <benchmark/benchmark.h>

#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "frame/globals.h"
#include "km/kernel.h"
#include "km/physmem.h"
#include "memory/chunklists.h"
#include "memory/chunkpool.h"
#include "memory/codec.h"
#include "memory/memoryinfo.h"
#include "memory/physpagesource.h"
#include "memory/worker.h"
#include "page_corpus.h"

namespace {

constexpr std::size_t kCorpusPages = 1024;
constexpr ULONG kBlocksPerChunk = 8192;
constexpr ULONG kChunks = 6;

// Which pages a benchmark runs over.
enum Subset : int64_t {
    AllPages = 0,           // the whole corpus
    CompressiblePages = 1,  // all but the random pages
};

struct Environment {
    PhysPageSource* Source = nullptr;
    ChunkPool* Pool = nullptr;
    PageCodec* Codec = nullptr;
    std::vector<corpus::CorpusPage> Pages;
    std::vector<std::vector<UCHAR>> Streams;  // each page's LZO1X-1 stream
    std::vector<std::size_t> Subsets[2];      // page indices of each subset
};
Environment g_env;

// A pool whose chunks are made up front, with its resize worker stopped so that nothing
// changes while the benchmarks run.
ChunkPool* FixedPool(ULONG maxChunks, ULONG blocksPerChunk, ULONG chunks)
{
    ChunkPool* pool = ChunkPoolCreate(0, blocksPerChunk, 1, 100000, g_env.Source);
    if (pool == nullptr) {
        return nullptr;
    }
    StopWorker(pool->ResizeWorker);
    pool->ResizeWorker = nullptr;
    pool->MaxChunks = maxChunks;
    for (ULONG i = 0; i < chunks; i++) {
        GrowPool(pool);
    }
    return pool;
}

bool SetUpEnvironment()
{
    ZynMachineConfig machine = ZynMachineDefaults();
    machine.PhysicalMemoryMB = 1024;
    machine.AvailableMemoryMB = 800;
    machine.Processors = 2;
    ZynMachineConfigure(machine);
    ZynResetRecords();
    ZynParameters.BlocksPerChunk = kBlocksPerChunk;
    ZynParameters.MaxPAEMemMB = 0;
    MemoryInfoInit();
    g_env.Source = PhysPageSourceCreate();
    if (g_env.Source == nullptr) {
        return false;
    }
    g_env.Pool = FixedPool(kChunks, kBlocksPerChunk, kChunks);
    g_env.Codec = PageCodecCreate();
    if (g_env.Pool == nullptr || g_env.Codec == nullptr) {
        return false;
    }
    g_env.Pages = corpus::Build(kCorpusPages, 20261212);
    std::vector<UCHAR> dictionary(LZO1X_1_12_MEM_COMPRESS);
    for (std::size_t i = 0; i < g_env.Pages.size(); i++) {
        std::vector<UCHAR> stream(CODEC_OUTPUT_SIZE);
        lzo_uint length = stream.size();
        lzo1x_1_12_compress(g_env.Pages[i].Bytes.data(), corpus::kPageSize, stream.data(), &length, dictionary.data());
        stream.resize(length);
        g_env.Streams.push_back(std::move(stream));
        g_env.Subsets[AllPages].push_back(i);
        if (g_env.Pages[i].Kind != corpus::PageKind::Random) {
            g_env.Subsets[CompressiblePages].push_back(i);
        }
    }
    return true;
}

void TearDownEnvironment()
{
    PageCodecDestroy(g_env.Codec);
    ChunkPoolDestroy(g_env.Pool);
    PhysPageSourceDestroy(g_env.Source);
}

// Prints how well each kind of page compresses, and how the codec would store it.
void PrintCompressibility()
{
    std::printf("\nCorpus: %zu pages of 4096 bytes\n", g_env.Pages.size());
    std::printf("%-10s %6s %12s %12s %10s %10s\n", "kind", "pages", "stream avg", "blocks avg", "ratio", "stored raw");
    double allBytes = 0;
    double allBlocks = 0;
    for (corpus::PageKind kind : corpus::kKinds) {
        std::size_t count = 0;
        std::size_t raw = 0;
        double stream = 0;
        double blocks = 0;
        for (std::size_t i = 0; i < g_env.Pages.size(); i++) {
            if (g_env.Pages[i].Kind != kind) {
                continue;
            }
            count++;
            const std::size_t length = g_env.Streams[i].size();
            stream += static_cast<double>(length);
            const bool storedRaw = BitBalance(g_env.Pages[i].Bytes.data(), CODEC_PAGE_SIZE) > CODEC_BALANCE_LIMIT ||
                                   length > CODEC_PAGE_SIZE;
            raw += storedRaw ? 1 : 0;
            blocks += storedRaw ? 8 : static_cast<double>((length + BLOCK_SIZE - 1) / BLOCK_SIZE);
        }
        allBytes += count * 4096.0;
        allBlocks += blocks;
        std::printf("%-10s %6zu %12.0f %12.2f %9.2fx %10zu\n", corpus::KindName(kind), count, stream / count,
                    blocks / count, count * 8.0 / blocks, raw);
    }
    std::printf("%-10s %6zu %12s %12.2f %9.2fx\n", "all", g_env.Pages.size(), "", allBlocks / g_env.Pages.size(),
                allBytes / 512.0 / allBlocks);
}

const std::vector<std::size_t>& SubsetOf(const benchmark::State& state) { return g_env.Subsets[state.range(0)]; }

void BM_BareCompress(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::vector<UCHAR> dictionary(LZO1X_1_12_MEM_COMPRESS);
    std::vector<UCHAR> out(CODEC_OUTPUT_SIZE);
    std::size_t next = 0;
    for (auto _ : state) {
        const corpus::Page& page = g_env.Pages[pages[next]].Bytes;
        lzo_uint length = out.size();
        lzo1x_1_12_compress(page.data(), corpus::kPageSize, out.data(), &length, dictionary.data());
        benchmark::DoNotOptimize(length);
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StorePage(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::vector<BlockChain> slots(pages.size(), nullptr);
    std::size_t next = 0;
    for (auto _ : state) {
        UCHAR kind;
        const NTSTATUS status =
            StorePage(g_env.Codec, g_env.Pool, g_env.Pages[pages[next]].Bytes.data(), 0, &slots[next], &kind);
        if (status != STATUS_SUCCESS) {
            state.SkipWithError("store failed");
            break;
        }
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    for (BlockChain chain : slots) {
        FreeBlockChain(g_env.Pool, chain);
    }
}

void BM_BareDecompress(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::vector<UCHAR> page(corpus::kPageSize);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<UCHAR>& stream = g_env.Streams[pages[next]];
        lzo_uint length = page.size();
        lzo1x_decompress_safe(stream.data(), stream.size(), page.data(), &length, nullptr);
        benchmark::DoNotOptimize(page.data());
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// Loads pages stored beforehand (compressed where the codec chose to, or all raw).
void LoadBenchmark(benchmark::State& state, UCHAR flags)
{
    const auto& pages = SubsetOf(state);
    std::vector<BlockChain> slots(pages.size(), nullptr);
    std::vector<UCHAR> kinds(pages.size());
    for (std::size_t i = 0; i < pages.size(); i++) {
        if (StorePage(g_env.Codec, g_env.Pool, g_env.Pages[pages[i]].Bytes.data(), flags, &slots[i], &kinds[i]) !=
            STATUS_SUCCESS) {
            state.SkipWithError("store failed");
        }
    }
    std::vector<UCHAR> page(corpus::kPageSize);
    std::size_t next = 0;
    for (auto _ : state) {
        LoadPage(g_env.Codec, g_env.Pool, &slots[next], kinds[next], page.data());
        benchmark::DoNotOptimize(page.data());
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    for (BlockChain chain : slots) {
        FreeBlockChain(g_env.Pool, chain);
    }
}

void BM_LoadPage(benchmark::State& state) { LoadBenchmark(state, 0); }
void BM_RawLoadPage(benchmark::State& state) { LoadBenchmark(state, static_cast<UCHAR>(PolicyStoreRaw)); }

void BM_Memcpy4096(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::vector<UCHAR> page(corpus::kPageSize);
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(page.data(), g_env.Pages[pages[next]].Bytes.data(), corpus::kPageSize);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same bytes as BM_RawLoadPage copies, from the same chunk memory, by plain memcpy: the
// pages are stored raw first and their blocks' addresses read from the memory manager's view of
// physical memory, outside the codec.
void BM_MemcpyFromChunks(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::vector<BlockChain> slots(pages.size(), nullptr);
    std::vector<std::vector<std::pair<const UCHAR*, std::size_t>>> runs(pages.size());
    for (std::size_t i = 0; i < pages.size(); i++) {
        UCHAR kind;
        StorePage(g_env.Codec, g_env.Pool, g_env.Pages[pages[i]].Bytes.data(), static_cast<UCHAR>(PolicyStoreRaw),
                  &slots[i], &kind);
        for (BlockDescriptor* block = slots[i]; block != nullptr; block = block->Next) {
            const ULONG offset = BlockIndex(block) * BLOCK_SIZE;
            const ULONGLONG frame = MmGetMdlPfnArray(block->Owner->Pages)[offset / PAGE_SIZE];
            const auto* address = static_cast<const UCHAR*>(ZynPhysicalAddressView(frame * PAGE_SIZE + offset % PAGE_SIZE));
            if (!runs[i].empty() && runs[i].back().first + runs[i].back().second == address) {
                runs[i].back().second += BLOCK_SIZE;
            } else {
                runs[i].emplace_back(address, BLOCK_SIZE);
            }
        }
    }
    std::vector<UCHAR> page(corpus::kPageSize);
    std::size_t next = 0;
    for (auto _ : state) {
        std::size_t copied = 0;
        for (const auto& [address, bytes] : runs[next]) {
            std::memcpy(page.data() + copied, address, bytes);
            copied += bytes;
        }
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    for (BlockChain chain : slots) {
        FreeBlockChain(g_env.Pool, chain);
    }
}

// The bit-balance pass StorePage makes over every page before it compresses it.
void BM_BitBalance(benchmark::State& state)
{
    const auto& pages = SubsetOf(state);
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BitBalance(g_env.Pages[pages[next]].Bytes.data(), CODEC_PAGE_SIZE));
        next = next + 1 == pages.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// An empty mapping bracket: the floor under every LoadPage and StorePage.
void BM_MappingBracket(benchmark::State& state)
{
    for (auto _ : state) {
        BeginMapping(g_env.Source);
        EndMapping(g_env.Source);
    }
    state.SetItemsProcessed(state.iterations());
}

// Resident memory of the process in MB.
double ResidentMB()
{
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * 4096.0 / 1048576.0;
}

// Grows a pool of 1 MB chunks to 64 chunks, writes every block, then drains and releases all
// of them; reports the resident memory at each point.
void BM_GrowTo64ChunksAndDrain(benchmark::State& state)
{
    constexpr ULONG kSmallChunk = 2048;  // blocks: 1 MB
    double base = 0;
    double grown = 0;
    double drained = 0;
    for (auto _ : state) {
        base = ResidentMB();
        ChunkPool* pool = FixedPool(64, kSmallChunk, 64);
        if (pool == nullptr || pool->ChunkCount != 64) {
            state.SkipWithError("pool did not grow");
            ChunkPoolDestroy(pool);
            break;
        }
        for (Chunk* chunk = pool->Chunks; chunk != nullptr; chunk = chunk->Next) {
            for (ULONG offset = 0; offset < kSmallChunk * BLOCK_SIZE; offset += PAGE_SIZE) {
                BeginMapping(pool->Source);
                std::memset(MapBlock(pool->Source, chunk->Pages, offset), 0xA5, PAGE_SIZE);
                EndMapping(pool->Source);
            }
        }
        grown = ResidentMB();
        while (pool->ChunkCount > pool->DrainingChunks + 0u) {
            StartDrain(pool);
        }
        ReleaseDrainedChunks(pool);
        drained = ResidentMB();
        ChunkPoolDestroy(pool);
    }
    state.counters["rss_base_MB"] = base;
    state.counters["rss_grown_MB"] = grown;
    state.counters["rss_drained_MB"] = drained;
}

BENCHMARK(BM_BareCompress)->Arg(AllPages)->Arg(CompressiblePages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_StorePage)->Arg(AllPages)->Arg(CompressiblePages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_BareDecompress)->Arg(AllPages)->Arg(CompressiblePages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_LoadPage)->Arg(AllPages)->Arg(CompressiblePages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Memcpy4096)->Arg(AllPages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_MemcpyFromChunks)->Arg(AllPages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RawLoadPage)->Arg(AllPages)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_BitBalance)->Arg(AllPages)->Threads(1)->UseRealTime();
BENCHMARK(BM_MappingBracket)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GrowTo64ChunksAndDrain)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each run's rate and counters so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string key = run.run_name.function_name + "/" + run.run_name.args + "/t" +
                                    std::to_string(run.threads);
            for (const auto& [name, counter] : run.counters) {
                values_[key + ":" + name] = counter.value;
            }
            values_[key + ":cpu_per_item"] = run.GetAdjustedCPUTime();
        }
    }

    // Rate of a benchmark in items per second, by the wall clock (0 when it did not run).
    double Rate(const std::string& function, int subset, int threads)
    {
        return Value(function + "/" + std::to_string(subset) + "/t" + std::to_string(threads) + ":items_per_second");
    }
    // Processor time per item of a benchmark (0 when it did not run).
    double Cpu(const std::string& function, int subset, int threads)
    {
        return Value(function + "/" + std::to_string(subset) + "/t" + std::to_string(threads) + ":cpu_per_item");
    }
    double Value(const std::string& key)
    {
        auto it = values_.find(key);
        return it == values_.end() ? 0.0 : it->second;
    }

    void PrintRatios()
    {
        std::printf("\nRatios (measured in this run; wall clock, and processor time in brackets: on a shared\n"
                    "machine the processor-time figure is the steadier one)\n");
        for (int subset : {0, 1}) {
            const char* name = subset == AllPages ? "all pages" : "compressible pages";
            for (int threads : {1, 2}) {
                Line("StorePage time / bare lzo1x_1_12_compress", name, threads, "BM_BareCompress", "BM_StorePage",
                     subset, "<= 1.15");
                Line("LoadPage time / bare lzo1x_decompress_safe", name, threads, "BM_BareDecompress", "BM_LoadPage",
                     subset, "<= 1.15");
            }
        }
        for (int threads : {1, 2}) {
            const double memcpyRate = Rate("BM_Memcpy4096", 0, threads);
            const double raw = Rate("BM_RawLoadPage", 0, threads);
            const double rawCpu = Cpu("BM_RawLoadPage", 0, threads);
            std::printf("  %-46s %-20s t%d: %6.2f [%4.2f]   (goal >= 0.50)\n", "raw LoadPage rate / memcpy 4096 rate",
                        "all pages", threads, memcpyRate > 0 ? raw / memcpyRate : 0.0,
                        rawCpu > 0 ? Cpu("BM_Memcpy4096", 0, threads) / rawCpu : 0.0);
            const double chunkRate = Rate("BM_MemcpyFromChunks", 0, threads);
            std::printf("  %-46s %-20s t%d: %6.2f [%4.2f]   (goal >= 0.50)\n",
                        "raw LoadPage rate / memcpy from chunk memory", "all pages", threads,
                        chunkRate > 0 ? raw / chunkRate : 0.0,
                        rawCpu > 0 ? Cpu("BM_MemcpyFromChunks", 0, threads) / rawCpu : 0.0);
        }
        const double balanceCpu = Cpu("BM_BitBalance", 0, 1);
        std::printf("  %-46s %-20s t1: %6.2f [%4.2f]   (goal <= 1.00)\n", "bit-balance pass time / memcpy 4096 time",
                    "all pages", Rate("BM_Memcpy4096", 0, 1) > 0 && Rate("BM_BitBalance", 0, 1) > 0
                                     ? Rate("BM_Memcpy4096", 0, 1) / Rate("BM_BitBalance", 0, 1)
                                     : 0.0,
                    Cpu("BM_Memcpy4096", 0, 1) > 0 ? balanceCpu / Cpu("BM_Memcpy4096", 0, 1) : 0.0);
        // Wall-clock scaling needs two idle processors; the processor time per page shows what
        // the two threads cost each other (1.00: nothing) whatever else the machine runs.
        for (const char* function : {"BM_StorePage", "BM_LoadPage", "BM_RawLoadPage", "BM_BareCompress", "BM_BareDecompress"}) {
            const double one = Rate(function, 0, 1);
            const double two = Rate(function, 0, 2);
            const double cpuOne = Cpu(function, 0, 1);
            std::printf("  %-46s %-20s     %6.2f   (goal >= 1.80 for the codec); processor time per page %4.2f\n",
                        (std::string(function + 3) + " rate, 2 threads / 1 thread").c_str(), "all pages",
                        one > 0 ? two / one : 0.0, cpuOne > 0 ? Cpu(function, 0, 2) / cpuOne : 0.0);
        }
        const std::string grow = "BM_GrowTo64ChunksAndDrain//t1:";
        std::printf("  resident memory: %.1f MB at start, %.1f MB with 64 chunks of 1 MB written, %.1f MB after draining\n",
                    Value(grow + "rss_base_MB"), Value(grow + "rss_grown_MB"), Value(grow + "rss_drained_MB"));
    }

private:
    // Prints a cost ratio: time per page of the codec over time per page of the bare call.
    void Line(const char* what, const char* subset, int threads, const char* bare, const char* codec, int subsetIndex,
              const char* goal)
    {
        const double codecRate = Rate(codec, subsetIndex, threads);
        const double bareCpu = Cpu(bare, subsetIndex, threads);
        std::printf("  %-46s %-20s t%d: %6.2f [%4.2f]   (goal %s)\n", what, subset, threads,
                    codecRate > 0 ? Rate(bare, subsetIndex, threads) / codecRate : 0.0,
                    bareCpu > 0 ? Cpu(codec, subsetIndex, threads) / bareCpu : 0.0, goal);
    }

    std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!SetUpEnvironment()) {
        std::fprintf(stderr, "codec_bench: could not build the page source, pool or codec\n");
        return 1;
    }
    PrintCompressibility();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    TearDownEnvironment();
    benchmark::Shutdown();
    return 0;
}
