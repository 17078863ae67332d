// One connection of zynnbdtorture: sending random requests and checking their answers.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "torture.h"

namespace zyn::torture {

void Connection::Verify(const Op& op)
{
    const bool racing = S->Opt.RacingReads;
    const std::uint8_t* got = op.Buffer.get();
    // With racing reads the buffer is compared with the snapshot the op carries; otherwise it is
    // compared with the model at the read's offset. An exact match ends the check at once.
    const std::uint8_t* want = racing ? op.Snapshot.data() : S->Model.data() + op.Offset;
    if (std::memcmp(got, want, op.Length) == 0) {
        return;
    }
    // The lock is deferred so that runs without racing reads never take it.
    std::unique_lock<std::mutex> guard(S->RaceLock, std::defer_lock);
    if (racing) {
        guard.lock();  // Known and the races
    }
    // A zero in Known marks a byte whose content is unknown, and such bytes are excused.
    const std::uint8_t* known = S->Known.data() + op.Offset;
    // A byte under a racing write may be the one it wrote.
    auto raced = [&op, got](std::uint64_t i) {
        // For example, a race at 4096 of length 512 and a read at 4000 both cover i = 200, whose
        // offset 4200 is compared with the race's byte 104.
        const std::uint64_t at = op.Offset + i;
        for (const Race& race : op.Races) {
            if (at >= race.Offset && at < race.Offset + race.Length && race.Data[at - race.Offset] == got[i]) {
                return true;
            }
        }
        return false;
    };
    // first starts at the length, meaning none found; bad counts each byte that is neither unknown
    // nor explained by a race.
    std::uint64_t first = op.Length;
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < op.Length; i++) {
        if (got[i] != want[i] && known[i] != 0 && !raced(i)) {
            first = std::min(first, i);
            bad++;
        }
    }
    if (bad == 0) {
        return;  // only bytes a failed write left unknown differ
    }
    S->Count.Mismatches++;
    const std::uint64_t at = op.Offset + first;
    // The report names the sector holding the first bad byte.
    const std::uint64_t sector = at / kSectorSize;
    std::uint8_t wantSector[kSectorSize];
    std::uint8_t gotSector[kSectorSize];
    const std::uint64_t sectorStart = sector * kSectorSize;
    std::string wantText = "unknown";
    std::string gotText = "unknown";
    // A sector is described only when it lies wholly inside the read; a bad byte in a partial
    // sector at either end is reported as unknown.
    if (sectorStart >= op.Offset && sectorStart + kSectorSize <= op.Offset + op.Length) {
        std::memcpy(wantSector, want + (sectorStart - op.Offset), kSectorSize);
        std::memcpy(gotSector, got + (sectorStart - op.Offset), kSectorSize);
        wantText = DescribeSector(wantSector, sector);
        gotText = DescribeSector(gotSector, sector);
    }
    char text[512];
    // Longer text is cut at the buffer's 512 bytes.
    std::snprintf(text, sizeof(text),
                  "MISMATCH: connection %u read %" PRIu64 "+%" PRIu64 ": %" PRIu64
                  " bytes differ, the first at offset %" PRIu64 " (sector %" PRIu64
                  "): expected %s, got %s (%zu racing write(s))",
                  Index, op.Offset, op.Length, bad, at, sector, wantText.c_str(), gotText.c_str(),
                  op.Races.size());
    S->Report(text);
}

void Connection::Done(Op* op, int error)
{
    // The op was appended to InFlight before it was sent, so it is found here.
    InFlight.erase(std::find(InFlight.begin(), InFlight.end(), op));
    // The wait in microseconds is added to its kind's total.
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - op->Sent).count());
    const auto kind = static_cast<std::size_t>(op->Kind);
    S->Count.Waited[kind] += waited;
    std::uint64_t slowest = S->Count.Slowest[kind].load();
    // This is a lock-free maximum: a failed compare_exchange_weak reloads slowest, and the loop
    // ends once the stored value is at least waited or the exchange succeeds.
    while (waited > slowest && !S->Count.Slowest[kind].compare_exchange_weak(slowest, waited)) {
    }
    // The connection's end fails every request in flight, some before the handle counts as dead.
    const bool gone = error != 0 && (nbd_aio_is_dead(Handle) > 0 || error == ENOTCONN || error == ECONNRESET ||
                                     error == EPIPE || error == ESHUTDOWN);
    if (gone) {
        Dead = true;
    }
    // Errors from the connection's end are neither counted nor reported. Other errors are counted,
    // and reported unless AllowErrors is set.
    if (error != 0 && !gone) {
        S->Count.Errors++;
        if (!S->Opt.AllowErrors) {
            S->Report(std::string(KindName(op->Kind)) + " " + std::to_string(op->Offset) + "+" + std::to_string(op->Length) + " failed: " +
                      std::strerror(error));
        }
    }
    switch (op->Kind) {
    case OpKind::Read:
        // Only a successful read is counted and verified; the race count is updated under
        // RaceLock, as in Verify's racing path.
        if (error == 0) {
            S->Count.BytesRead += op->Length;
            if (S->Opt.RacingReads) {
                std::lock_guard<std::mutex> guard(S->RaceLock);
                S->Count.Raced += op->Races.empty() ? 0 : 1;
            }
            Verify(*op);
        }
        S->Release(op, false, false);
        break;
    case OpKind::Write:
        if (error == 0) {
            S->Count.BytesWritten += op->Length;
            char line[128];
            // The journal line holds the run, sequence, first sector, sector count and FUA flag.
            // PickRange keeps journalled writes sector-aligned, so both divisions are exact.
            std::snprintf(line, sizeof(line), "W %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %d\n", S->Run, op->Seq,
                          op->Offset / kSectorSize, op->Length / kSectorSize, op->Fua ? 1 : 0);
            S->Journal(line, false);  // before the stripes are free: a sector's records keep their order
        }
        // A write passes its success as the second flag and its failure as the third.
        S->Release(op, error == 0, error != 0);
        break;
    case OpKind::Flush:
        if (error == 0) {
            // A successful flush journals an A line with the same run and id as the S line written
            // when it was sent. Flushes hold no range, so nothing is released.
            S->Journal("A " + std::to_string(S->Run) + " " + std::to_string(op->Fid) + "\n", true);
        }
        break;
    case OpKind::Zero:
        S->Release(op, error == 0, error != 0);
        break;
    case OpKind::Trim:
        // A trim releases with both flags false whatever its result.
        S->Release(op, false, false);
        break;
    }
    // Done owns the op from the moment SubmitOne released it.
    delete op;
}

int Connection::OnDone(void* context, int* error)
{
    // The context is the Op given when the request was sent.
    auto* op = static_cast<Op*>(context);
    op->Owner->Done(op, *error);
    return 1;  // retire the command
}

void Connection::PickRange(bool write, std::uint64_t* offset, std::uint64_t* length)
{
    // The range never exceeds the span or MaxBytes.
    const std::uint64_t max = std::min<std::uint64_t>(S->Opt.MaxBytes, S->Span);
    // Writes are kept to whole sectors when a journal is open, since the journal records sectors.
    const bool sectors = write && S->JournalFd >= 0;
    const bool unaligned = Below(100) < S->Opt.UnalignedPct;
    // Aligned requests use whole blocks. An unaligned one, chosen UnalignedPct percent of the
    // time, uses sectors or single bytes, and a limit smaller than a block forces the small unit.
    std::uint64_t unit = unaligned ? (sectors ? kSectorSize : 1) : kBlockSize;
    if (max < unit) {
        unit = sectors ? kSectorSize : 1;
    }
    // Small requests most of the time, large ones now and then.
    std::uint64_t units = max / unit;
    // Three times in four the length is capped near 16 KiB, so with 1-byte units it is at most
    // 16385 bytes. The offset is a multiple of the unit, chosen so the range ends within the span:
    // a span of 10000 with length 100 and unit 1 gives offsets 0..9900.
    if (Below(4) != 0) {
        units = std::min<std::uint64_t>(units, (16 * 1024) / unit + 1);
    }
    *length = (1 + Below(units)) * unit;
    *offset = Below((S->Span - *length) / unit + 1) * unit;
}

bool Connection::Budget()
{
    // The deadline, or a stop from anywhere, sets Stop so every connection winds down.
    if (S->Stop.load() || Clock::now() >= S->Deadline) {
        S->Stop = true;
        return false;
    }
    // With an op limit, each sent request takes one from a shared count. The compare-exchange loop
    // reloads on failure, so two connections never both take the last one.
    if (S->Opt.Ops != 0) {
        std::uint64_t left = S->Budget.load();
        do {
            if (left == 0) {
                S->Stop = true;
                return false;
            }
        } while (!S->Budget.compare_exchange_weak(left, left - 1));
    }
    return true;
}

bool Connection::SubmitOne()
{
    auto op = std::make_unique<Op>();
    op->Owner = this;
    // One roll splits the request kinds: with FlushPct 5, ZeroPct 3 and TrimPct 2, rolls 0-4
    // flush, 5-7 zero, 8-9 trim, and 10-99 read or write by ReadPct.
    const std::uint64_t roll = Below(100);
    if (roll < S->Opt.FlushPct) {
        op->Kind = OpKind::Flush;
    } else if (roll < S->Opt.FlushPct + S->Opt.ZeroPct + S->Opt.TrimPct) {
        op->Kind = roll < S->Opt.FlushPct + S->Opt.ZeroPct ? OpKind::Zero : OpKind::Trim;
        op->Fua = Below(100) < S->Opt.FuaPct;
        bool taken = false;
        // Up to eight ranges are tried until Hold accepts one; when all are refused the call
        // returns false and Run waits.
        for (int attempt = 0; attempt < 8 && !taken; attempt++) {
            PickRange(true, &op->Offset, &op->Length);
            op->Buffer = nullptr;
            if (op->Kind == OpKind::Zero) {
                // A zero keeps a zero-filled buffer of its length, while a trim has none.
                op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[op->Length]());
            }
            taken = S->Hold(op.get());
        }
        if (!taken) {
            return false;
        }
    } else {
        op->Kind = Below(100) < S->Opt.ReadPct ? OpKind::Read : OpKind::Write;
        const bool write = op->Kind == OpKind::Write;
        if (write) {
            // The sequence is taken once, so every retry and the journal use the same number; it
            // is consumed even if the write is never sent.
            op->Seq = MakeSeq(S->Run, S->NextSeq++);
            op->Fua = Below(100) < S->Opt.FuaPct;
        }
        bool taken = false;
        for (int attempt = 0; attempt < 8 && !taken; attempt++) {
            // With racing reads, half the reads try a recently used range. Writes, runs without
            // racing reads and a failed lookup pick a fresh range.
            if (write || !S->Opt.RacingReads || Below(2) == 0 ||
                !S->RecentRange(Random(), &op->Offset, &op->Length)) {
                PickRange(write, &op->Offset, &op->Length);
            }
            // A read buffer is left uninitialised for the server to fill; a write buffer gets the
            // pattern of its offset, sequence and connection.
            op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[op->Length]);
            if (write) {
                FillRange(op->Buffer.get(), op->Offset, op->Length, op->Seq, Index);
            }
            taken = S->Hold(op.get());
        }
        if (!taken) {
            return false;
        }
    }
    // The budget is checked after the hold, so a refusal must release it; a flush holds nothing.
    if (!Budget()) {
        if (op->Kind != OpKind::Flush) {
            S->Release(op.get(), false, false);
        }
        return false;
    }
    nbd_completion_callback done{OnDone, op.get(), nullptr};
    int64_t cookie = -1;
    // Sent is stamped before the request goes out, for wait times and the hang check in Pump.
    op->Sent = Clock::now();
    Op* raw = op.get();
    switch (op->Kind) {
    case OpKind::Read:
        S->Count.Reads++;
        InFlight.push_back(raw);
        cookie = nbd_aio_pread(Handle, op->Buffer.get(), op->Length, op->Offset, done, 0);
        break;
    case OpKind::Write:
        S->Count.Writes++;
        InFlight.push_back(raw);
        cookie = nbd_aio_pwrite(Handle, op->Buffer.get(), op->Length, op->Offset, done,
                                op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
        break;
    case OpKind::Zero:
        S->Count.Zeros++;
        InFlight.push_back(raw);
        cookie = nbd_aio_zero(Handle, op->Length, op->Offset, done, op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
        break;
    case OpKind::Trim:
        S->Count.Trims++;
        InFlight.push_back(raw);
        cookie = nbd_aio_trim(Handle, op->Length, op->Offset, done, op->Fua ? LIBNBD_CMD_FLAG_FUA : 0);
        break;
    case OpKind::Flush:
        // The S line is journalled before the flush is sent, so it always precedes the A line that
        // Done writes.
        op->Fid = S->NextFid++;
        S->Journal("S " + std::to_string(S->Run) + " " + std::to_string(op->Fid) + "\n", true);
        S->Count.Flushes++;
        InFlight.push_back(raw);
        cookie = nbd_aio_flush(Handle, done, 0);
        break;
    }
    if (cookie < 0) {
        // Not sent: libnbd does not call the completion.
        InFlight.pop_back();
        if (op->Kind != OpKind::Flush) {
            S->Release(op.get(), false, false);
        }
        // A dead or closed handle marks the connection dead without an error; any other failure is
        // counted and reported.
        if (nbd_aio_is_dead(Handle) > 0 || nbd_aio_is_closed(Handle) > 0) {
            Dead = true;
        } else {
            S->Count.Errors++;
            S->Report(std::string("a request could not be sent: ") + nbd_get_error());
        }
        return false;
    }
    op.release();  // OnDone owns it now
    return true;
}

bool Connection::ReadBack(std::uint64_t offset, std::uint64_t length)
{
    auto op = std::make_unique<Op>();
    op->Owner = this;
    op->Kind = OpKind::Read;
    op->Offset = offset;
    op->Length = length;
    op->Buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[length]);
    while (!S->Hold(op.get())) {
        std::this_thread::yield();  // another connection's read-back of a shared stripe
    }
    op->Sent = Clock::now();
    Op* raw = op.get();
    InFlight.push_back(raw);
    S->Count.Reads++;
    // A send failure releases the hold and marks the connection dead.
    if (nbd_aio_pread(Handle, op->Buffer.get(), length, offset, nbd_completion_callback{OnDone, raw, nullptr}, 0) < 0) {
        InFlight.pop_back();
        S->Release(raw, false, false);
        Dead = true;
        return false;
    }
    op.release();
    // Pump(true) waits for this and every other request in flight; Done then checks the data like
    // any read.
    return Pump(true);
}

bool Connection::Pump(bool all)
{
    // With all set, it keeps polling until nothing is in flight; otherwise it polls once.
    do {
        // Each pass waits up to 200 ms for the server; a poll error marks the connection dead.
        if (nbd_poll(Handle, 200) < 0) {
            Dead = true;
        }
        if (Dead) {
            return false;
        }
        const auto now = Clock::now();
        for (const Op* op : InFlight) {
            // Any request older than OpTimeout seconds is a hang, and setting Hung and Stop ends
            // every connection.
            if (std::chrono::duration<double>(now - op->Sent).count() > S->Opt.OpTimeout) {
                S->Report("HANG: connection " + std::to_string(Index) + ": a " +
                          KindName(op->Kind) +
                          " of " + std::to_string(op->Offset) + "+" + std::to_string(op->Length) +
                          " is unanswered after " + std::to_string(static_cast<int>(S->Opt.OpTimeout)) + " s");
                S->Hung = true;
                S->Stop = true;
                return false;
            }
        }
        // A hang found by another connection ends this one too.
        if (S->Hung.load()) {
            return false;
        }
    } while (all && !InFlight.empty());
    return true;
}

void Connection::Run()
{
    while (!Dead && !S->Hung.load()) {
        bool sent = false;
        // The queue is topped up to Depth until a submit fails.
        while (!S->Stop.load() && InFlight.size() < S->Opt.Depth && SubmitOne()) {
            sent = true;
        }
        // After Stop the loop keeps polling until every request in flight is answered.
        if (S->Stop.load() && InFlight.empty()) {
            break;
        }
        if (InFlight.empty() && !sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // every stripe tried was busy
            continue;
        }
        if (!Pump(false)) {
            break;
        }
    }
    // A dead connection sets Gone and stops the others.
    if (Dead) {
        S->Gone = true;
        S->Stop = true;
    }
}

void Connection::FinalRead(unsigned connections)
{
    // The span is split into 1 MiB pieces, and connection Index reads every connections-th one. A
    // 2.5 MiB span with 2 connections gives connection 0 pieces 0 and 2 (the last is 0.5 MiB) and
    // connection 1 piece 1.
    const std::uint64_t piece = 1024 * 1024;
    const std::uint64_t pieces = (S->Span + piece - 1) / piece;
    for (std::uint64_t p = Index; p < pieces && !Dead && !S->Hung.load(); p += connections) {
        const std::uint64_t offset = p * piece;
        if (!ReadBack(offset, std::min(piece, S->Span - offset))) {
            break;
        }
    }
    // Unlike in Run, a dead connection here sets Gone but not Stop.
    if (Dead) {
        S->Gone = true;
    }
}

}  // namespace zyn::torture
