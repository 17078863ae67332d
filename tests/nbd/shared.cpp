// The model of the export shared by the connections: stripes, races, the journal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "load.h"

namespace zyn::torture {

// The final "?" covers a value outside the five enumerators, which a cast can still produce.
const char* KindName(OpKind kind)
{
    switch (kind) {
    case OpKind::Read:
        return "read";
    case OpKind::Write:
        return "write";
    case OpKind::Flush:
        return "FLUSH";
    case OpKind::Zero:
        return "WRITE_ZEROES";
    case OpKind::Trim:
        return "TRIM";
    }
    return "?";
}

// Takes every stripe from offset / kStripe to (offset + length - 1) / kStripe, all or none. For
// example, offset 60 KiB with length 8 KiB takes stripes 0 and 1. Length must be at least 1.
bool Shared::TakeStripes(std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t first = offset / kStripe;
    const std::uint64_t last = (offset + length - 1) / kStripe;
    for (std::uint64_t s = first; s <= last; s++) {
        bool expected = false;
        // The acquire pairs with the release in GiveStripes, so the Model bytes the previous
        // holder wrote are visible to this one.
        if (!Held[s].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // Gives back the stripes taken so far. A failed take holds nothing and never waits, so
            // contending requests cannot deadlock.
            for (std::uint64_t t = first; t < s; t++) {
                Held[t].store(false, std::memory_order_release);
            }
            return false;
        }
    }
    return true;
}

void Shared::GiveStripes(std::uint64_t offset, std::uint64_t length)
{
    for (std::uint64_t s = offset / kStripe; s <= (offset + length - 1) / kStripe; s++) {
        Held[s].store(false, std::memory_order_release);
    }
}

bool Shared::Hold(Op* op)
{
    if (!Opt.RacingReads) {
        return TakeStripes(op->Offset, op->Length);
    }
    // With racing reads, a write fails only when a stripe already has a Writer. A read never
    // fails: it joins Readers and snapshots the model.
    const std::uint64_t first = op->Offset / kStripe;
    const std::uint64_t last = (op->Offset + op->Length - 1) / kStripe;
    std::lock_guard<std::mutex> guard(RaceLock);
    if (op->Kind != OpKind::Read) {
        // Every stripe is checked before any is set, so a refused write leaves no Writer behind.
        for (std::uint64_t s = first; s <= last; s++) {
            if (States[s].Writer != nullptr) {
                return false;
            }
        }
        for (std::uint64_t s = first; s <= last; s++) {
            States[s].Writer = op;
            for (Op* reader : States[s].Readers) {
                if (op->Buffer != nullptr && reader->Overlaps(*op)) {
                    // AddRace drops a write whose buffer it already holds, since a write spanning
                    // several stripes meets the same reader on each one.
                    reader->AddRace(*op);
                }
            }
        }
        // Recent is a ring of the last 256 write ranges; once it is full, RecentNext overwrites
        // the slots in turn.
        if (Recent.size() < 256) {
            Recent.emplace_back(op->Offset, op->Length);
        } else {
            Recent[RecentNext++ % Recent.size()] = {op->Offset, op->Length};
        }
        return true;
    }
    // The snapshot is copied under RaceLock, so no write's Release can change Model partway
    // through the copy.
    op->Snapshot.assign(Model.begin() + static_cast<std::ptrdiff_t>(op->Offset),
                        Model.begin() + static_cast<std::ptrdiff_t>(op->Offset + op->Length));
    for (std::uint64_t s = first; s <= last; s++) {
        States[s].Readers.push_back(op);
        // A write already in flight is recorded here, so the race is found whichever of the two
        // was held first.
        if (States[s].Writer != nullptr && States[s].Writer->Buffer != nullptr && States[s].Writer->Overlaps(*op)) {
            op->AddRace(*States[s].Writer);
        }
    }
    return true;
}

void Shared::Release(Op* op, bool written, bool failed)
{
    auto update = [&] {
        if (written) {
            std::memcpy(Model.data() + op->Offset, op->Buffer.get(), op->Length);
            std::memset(Known.data() + op->Offset, 1, op->Length);
        } else if (failed) {
            // It may have reached the export in part, or not at all.
            std::memset(Known.data() + op->Offset, 0, op->Length);
        }
    };
    // Model is updated before the stripes are given back, so the next holder never models stale
    // bytes.
    if (!Opt.RacingReads) {
        update();
        GiveStripes(op->Offset, op->Length);
        return;
    }
    std::lock_guard<std::mutex> guard(RaceLock);
    update();
    for (std::uint64_t s = op->Offset / kStripe; s <= (op->Offset + op->Length - 1) / kStripe; s++) {
        if (op->Kind != OpKind::Read) {
            States[s].Writer = nullptr;
        } else {
            auto& readers = States[s].Readers;
            readers.erase(std::find(readers.begin(), readers.end(), op));
        }
    }
}

bool Shared::RecentRange(std::uint64_t pick, std::uint64_t* offset, std::uint64_t* length)
{
    std::lock_guard<std::mutex> guard(RaceLock);
    if (Recent.empty()) {
        return false;
    }
    // pick is reduced modulo the ring's size: with 256 entries, a pick of 300 gives slot 44.
    std::tie(*offset, *length) = Recent[pick % Recent.size()];
    return true;
}

void Shared::Journal(const std::string& line, bool sync)
{
    if (JournalFd < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(JournalLock);
    const char* data = line.data();
    std::size_t left = line.size();
    // Loops over short writes and EINTR. JournalLock keeps lines from different connections from
    // interleaving.
    while (left != 0) {
        const ssize_t put = write(JournalFd, data, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            std::fprintf(stderr, "zynnbdtorture: writing the journal %s: %s\n", Opt.Journal.c_str(),
                         std::strerror(errno));
            std::exit(kExitErrors);
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    // The fsync makes the record durable before Journal returns; any write or sync error ends the
    // process with kExitErrors.
    if (sync && fsync(JournalFd) != 0) {
        std::fprintf(stderr, "zynnbdtorture: syncing the journal %s: %s\n", Opt.Journal.c_str(), std::strerror(errno));
        std::exit(kExitErrors);
    }
}

void Shared::Report(const std::string& text)
{
    std::lock_guard<std::mutex> guard(ReportLock);
    // Only the first 20 reports are printed; Reported still counts every one.
    if (Reported++ < 20) {
        std::fprintf(stderr, "zynnbdtorture: %s\n", text.c_str());
    }
}

}  // namespace zyn::torture
