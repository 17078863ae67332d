// Randomised reads and writes from several threads against a reference model, over a real file
// (the io_uring disk) and over a disk that delays and reorders requests, with the engine's
// workers running and the chunk pool growing and draining. Every read is checked against the
// model; after the final write-back the disk equals the model byte for byte.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "disk/testdisk.h"
#include "disk/uringdisk.h"
// The system's block-device header names a macro that the chunk pool uses as a constant.
#undef BLOCK_SIZE
#include "engine_fixture.h"

namespace {

constexpr ULONGLONG kModelDiskBytes = 2 << 20;  // 512 pages
constexpr ULONG kThreads = 4;
constexpr ULONG kOpsPerThread = 1200;
const UCHAR kPolicies[] = {0xF1, 0xF2, 0x04, 0xF9, 0x71, 0x21, 0x01, 0xB1, 0x52, 0xF4};

// What the disk and cache must answer: the bytes of every completed write, and the writes in
// flight (a read that overlaps one in time may see either side of it, byte by byte).
class Model {
public:
    explicit Model(std::vector<UCHAR> initial) : bytes_(std::move(initial)), unknown_(bytes_.size(), false) {}

    struct Write {
        ULONGLONG Offset;
        std::vector<UCHAR> Data;
        ULONGLONG Start;
        ULONGLONG End;  // ~0 while in flight
    };

    // Waits until no write in flight overlaps the range, then registers the write.
    Write* BeginWrite(ULONGLONG offset, std::vector<UCHAR> data)
    {
        std::unique_lock<std::mutex> guard(lock_);
        const ULONGLONG end = offset + data.size();
        changed_.wait(guard, [&] {
            for (const auto& w : writes_) {
                if (w->End == ~0ull && w->Offset < end && offset < w->Offset + w->Data.size()) {
                    return false;
                }
            }
            return true;
        });
        writes_.push_back(std::make_unique<Write>(Write{offset, std::move(data), ++clock_, ~0ull}));
        return writes_.back().get();
    }
    // Ends a write; the bytes of a failed one are unknown until a later write succeeds.
    void EndWrite(Write* write, bool succeeded = true)
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::copy(write->Data.begin(), write->Data.end(), bytes_.begin() + static_cast<ptrdiff_t>(write->Offset));
        std::fill(unknown_.begin() + static_cast<ptrdiff_t>(write->Offset),
                  unknown_.begin() + static_cast<ptrdiff_t>(write->Offset + write->Data.size()), !succeeded);
        write->End = ++clock_;
        Prune();
        changed_.notify_all();
    }
    // A read: its start, the model's bytes then, and which of them were unknown then (last
    // written by a failed write: they may read as anything).
    ULONGLONG BeginRead(ULONGLONG offset, ULONG length, std::vector<UCHAR>* snapshot, std::vector<bool>* unknown)
    {
        std::lock_guard<std::mutex> guard(lock_);
        snapshot->assign(bytes_.begin() + static_cast<ptrdiff_t>(offset),
                         bytes_.begin() + static_cast<ptrdiff_t>(offset + length));
        unknown->assign(unknown_.begin() + static_cast<ptrdiff_t>(offset),
                        unknown_.begin() + static_cast<ptrdiff_t>(offset + length));
        const ULONGLONG start = ++clock_;
        activeReads_.insert(start);
        return start;
    }
    // Checks a finished read; answers the first byte no write could explain, or -1.
    long long EndRead(ULONGLONG start, ULONGLONG offset, const std::vector<UCHAR>& snapshot,
                      const std::vector<bool>& unknown, const UCHAR* data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONGLONG end = ++clock_;
        activeReads_.erase(activeReads_.find(start));
        long long bad = -1;
        for (size_t i = 0; i < snapshot.size() && bad < 0; i++) {
            if (data[i] == snapshot[i] || unknown[i] || unknown_[offset + i]) {
                continue;
            }
            bool explained = false;
            const ULONGLONG at = offset + i;
            for (const auto& w : writes_) {
                if (w->Start <= end && (w->End == ~0ull || w->End >= start) && w->Offset <= at &&
                    at < w->Offset + w->Data.size() && w->Data[at - w->Offset] == data[i]) {
                    explained = true;
                    break;
                }
            }
            if (!explained) {
                bad = static_cast<long long>(i);
            }
        }
        Prune();
        return bad;
    }
    const std::vector<UCHAR>& Bytes() const { return bytes_; }
    bool Unknown(size_t at) const { return unknown_[at]; }

private:
    // Finished writes that no running read can overlap any more are forgotten.
    void Prune()
    {
        const ULONGLONG oldest = activeReads_.empty() ? clock_ : *activeReads_.begin();
        std::erase_if(writes_, [&](const std::unique_ptr<Write>& w) { return w->End != ~0ull && w->End < oldest; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<UCHAR> bytes_;
    std::vector<bool> unknown_;  // bytes last written by a failed write
    std::vector<std::unique_ptr<Write>> writes_;
    std::multiset<ULONGLONG> activeReads_;
    ULONGLONG clock_ = 0;
};

class ModelTest : public EngineFixture {
protected:
    ModelTest()
    {
        // A small, busy cache: 16 chunks of 8 raw pages hold a quarter of the disk, and chunks
        // are drained as soon as four lie free.
        poolMaxChunks_ = 16;
        poolMinFreeChunks_ = 2;
        poolMaxFreeChunks_ = 4;
    }
    void SetUp() override
    {
        EngineFixture::SetUp();
        ZynParameters.DMThreadInterval = 5;
        ZynParameters.FlushMonitorInterval = 2;
        ZynParameters.FlushThreadInterval = 5;
        ZynParameters.FlushLookAhead = 10000;
        ZynParameters.PageTrimGoal = 128;
        cache_->FlushIntervalMs = 20;
    }

    void TearDown() override
    {
        uring_.reset();
        test_.reset();
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
        EngineFixture::TearDown();
    }

    // Initial contents: pages of varied compressibility.
    static std::vector<UCHAR> InitialBytes()
    {
        std::vector<UCHAR> bytes(kModelDiskBytes);
        std::mt19937 random(7);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = (i >> 12) % 3 == 0 ? static_cast<UCHAR>(i >> 10) : static_cast<UCHAR>(random());
        }
        return bytes;
    }

    void UseDevice(PDEVICE_OBJECT device)
    {
        record_.TargetDevice = device;
        record_.DiskLength = kModelDiskBytes;
    }

    static std::vector<UCHAR> RandomData(std::mt19937& random, ULONG length)
    {
        std::vector<UCHAR> data(length);
        const bool compressible = random() % 2 == 0;
        const UCHAR seed = static_cast<UCHAR>(random());
        for (ULONG i = 0; i < length; i++) {
            data[i] = compressible ? static_cast<UCHAR>(seed + i / 64) : static_cast<UCHAR>(random());
        }
        return data;
    }

    // One client: random pieces, aligned and not, partial and whole pages, and a hot spot.
    void Client(Model* model, ULONG seed, std::atomic<int>* failures)
    {
        std::mt19937 random(seed);
        for (ULONG op = 0; op < kOpsPerThread && failures->load() == 0; op++) {
            const ULONG kind = random() % 10;
            ULONG length = 0;
            switch (random() % 4) {
            case 0:
                length = 1 + random() % 4095;
                break;
            case 1:
                length = 4096;
                break;
            case 2:
                length = 4096 * (2 + random() % 3);
                break;
            default:
                length = 512 * (1 + random() % 12);
                break;
            }
            const ULONGLONG span = random() % 3 == 0 ? 16 * 4096 : kModelDiskBytes;
            ULONGLONG offset = random() % (span - length);
            if (random() % 2 == 0) {
                offset &= ~static_cast<ULONGLONG>(random() % 2 == 0 ? 4095 : 511);
            }
            const UCHAR policy = kPolicies[random() % std::size(kPolicies)];
            if (kind < 5) {
                std::vector<UCHAR> data = RandomData(random, length);
                Model::Write* write = model->BeginWrite(offset, data);
                Request request(IRP_MJ_WRITE, offset, length);
                std::memcpy(request.Data(), data.data(), length);
                DispatchRequest(cache_, request.Irp(), &record_, policy);
                if (!request.Wait()) {
                    ADD_FAILURE() << "write at " << offset << " length " << length << " never completed";
                    failures->fetch_add(1);
                } else if (request.Status() != STATUS_SUCCESS && !faults_) {
                    ADD_FAILURE() << "write at " << offset << " length " << length << " status " << std::hex << request.Status();
                    failures->fetch_add(1);
                }
                if (request.Status() != STATUS_SUCCESS) {
                    failedRequests_++;
                }
                model->EndWrite(write, request.Status() == STATUS_SUCCESS);
            } else {
                std::vector<UCHAR> snapshot;
                std::vector<bool> unknown;
                const ULONGLONG start = model->BeginRead(offset, length, &snapshot, &unknown);
                Request request(IRP_MJ_READ, offset, length);
                DispatchRequest(cache_, request.Irp(), &record_, policy);
                const bool done = request.Wait();
                if (!done || request.Status() != STATUS_SUCCESS) {
                    model->EndRead(start, offset, snapshot, unknown, snapshot.data());
                    failedRequests_++;
                    if (!done || !faults_) {
                        ADD_FAILURE() << "read at " << offset << " status " << std::hex << request.Status();
                        failures->fetch_add(1);
                    }
                    continue;
                }
                const long long bad = model->EndRead(start, offset, snapshot, unknown, request.Data());
                if (bad >= 0) {
                    ADD_FAILURE() << "read at " << offset << " length " << length << " policy " << int(policy)
                                  << ": byte " << offset + bad << " is " << int(request.Data()[bad]) << ", model "
                                  << int(snapshot[bad]);
                    failures->fetch_add(1);
                }
            }
        }
    }

    // Runs the clients with the workers going, then writes everything back and compares.
    void RunModel(const std::function<std::vector<UCHAR>()>& diskBytes)
    {
        Model model(InitialBytes());
        threads_ = BackgroundThreadsCreate(cache_);
        ASSERT_NE(threads_, nullptr);
        std::atomic<int> failures{0};
        std::vector<std::thread> clients;
        for (ULONG t = 0; t < kThreads; t++) {
            clients.emplace_back([&, t] { Client(&model, 100 + t, &failures); });
        }
        for (auto& client : clients) {
            client.join();
        }
        if (test_ != nullptr) {
            test_->ClearFaults();
        }
        BackgroundThreadsDestroy(threads_);
        threads_ = nullptr;
        EXPECT_GT(Counter64Get(&ZynStatistics.ReadHitBytes), 0u);
        FlushAndPurgeAll(cache_);
        EXPECT_EQ(ZynStatistics.ActiveTags, 0);
        const std::vector<UCHAR> final = diskBytes();
        ASSERT_EQ(final.size(), model.Bytes().size());
        size_t firstBad = final.size();
        for (size_t i = 0; i < final.size(); i++) {
            if (final[i] != model.Bytes()[i] && !model.Unknown(i)) {
                firstBad = i;
                break;
            }
        }
        EXPECT_EQ(firstBad, final.size()) << "the disk differs from the model from byte " << firstBad;
        EXPECT_GT(Counter64Get(&ZynStatistics.ChunkGrows), 0u);
        EXPECT_GT(cache_->FlushPassCount, 0);
        EXPECT_GT(ZynStatistics.HashHitsLfu + ZynStatistics.HashHitsAnythingClean, 0u) << "pages were evicted";
        EXPECT_GT(Counter64Get(&ZynStatistics.ChunkShrinks), 0u) << "chunks were drained";
    }

    bool faults_ = false;
    std::atomic<int> failedRequests_{0};
    std::string path_;
    std::unique_ptr<zyn::disk::UringDisk> uring_;
    std::unique_ptr<zyn::disk::TestDisk> test_;
};

TEST_F(ModelTest, RandomTrafficOverAFileMatchesTheModel)
{
    char name[] = "/tmp/zyn-engine-modelXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    path_ = name;
    const std::vector<UCHAR> initial = InitialBytes();
    ASSERT_EQ(pwrite(fd, initial.data(), initial.size(), 0), static_cast<ssize_t>(initial.size()));
    close(fd);
    zyn::disk::UringDiskOptions options;
    options.Path = path_;
    ASSERT_EQ(zyn::disk::UringDisk::Open(options, &uring_), STATUS_SUCCESS);
    UseDevice(uring_->Device());
    RunModel([&] {
        std::vector<UCHAR> bytes(kModelDiskBytes);
        FILE* file = std::fopen(path_.c_str(), "rb");
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
        return bytes;
    });
}

TEST_F(ModelTest, RandomTrafficOverAReorderingDiskMatchesTheModel)
{
    ASSERT_EQ(zyn::disk::TestDisk::Create(kModelDiskBytes, &test_), STATUS_SUCCESS);
    const std::vector<UCHAR> initial = InitialBytes();
    std::memcpy(test_->Data(), initial.data(), initial.size());
    test_->SetCompletion(zyn::disk::Completion::Worker);
    test_->SetReorderWindow(4);
    UseDevice(test_->Device());
    RunModel([&] { return std::vector<UCHAR>(test_->Data(), test_->Data() + kModelDiskBytes); });
}

// Reads and writes fail now and then, in the disk's foreground and background alike: requests
// that fail report it, nothing hangs, no context or block is lost, and no acknowledged byte is:
// every byte not last written by a failed write ends on the disk as the model has it.
TEST_F(ModelTest, RandomTrafficOverAFailingDiskLosesNothingAcknowledged)
{
    ASSERT_EQ(zyn::disk::TestDisk::Create(kModelDiskBytes, &test_), STATUS_SUCCESS);
    const std::vector<UCHAR> initial = InitialBytes();
    std::memcpy(test_->Data(), initial.data(), initial.size());
    test_->SetCompletion(zyn::disk::Completion::Worker);
    test_->SetReorderWindow(3);
    for (ULONGLONG region = 0; region < kModelDiskBytes; region += 256 * 1024) {
        zyn::disk::Fault fault;
        fault.Begin = region;
        fault.End = region + 16 * 1024;
        fault.Major = (region / (256 * 1024)) % 2 == 0 ? IRP_MJ_WRITE : zyn::disk::kAnyMajor;
        fault.Times = 40;
        test_->AddFault(fault);
    }
    faults_ = true;
    UseDevice(test_->Device());
    RunModel([&] { return std::vector<UCHAR>(test_->Data(), test_->Data() + kModelDiskBytes); });
    EXPECT_EQ(cache_->LostPages, 0);
    EXPECT_GT(failedRequests_.load(), 0);
    EXPECT_GT(cache_->WriteFailures, 0) << "background writes failed too";
}

}  // namespace
