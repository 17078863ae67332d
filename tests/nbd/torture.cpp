/*
 * Builds and checks self-describing sector images, and replays the journal against a backing
 * image. FillSector derives every byte of a sector from its number, the write's seq and the
 * writer. FillRange cuts arbitrary byte ranges out of those images. DecodeSector recognises an
 * image by regenerating it and comparing all 512 bytes. ParseJournal turns the journal text into
 * writes and, per run, the position of the last answered FLUSH. CheckJournal uses that to find,
 * for each sector, the oldest write it may hold, then sorts every sector of the image into
 * matching, newer, stale or torn.
 */
#include "torture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace zyn::torture {

namespace {

// Mixes all 64 bits of x into a new 64-bit value. FillSector uses it both to seed a sector's fill
// and to step that fill from word to word, so equal inputs always give equal bytes.
std::uint64_t Mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The fill starts right after the header: 512 - 24 = 488 bytes, exactly 61 eight-byte words, so
// both fill loops end on the sector boundary.
constexpr std::size_t kHeaderBytes = sizeof(SectorHeader);
static_assert(kHeaderBytes == 24);

}  // namespace

void FillSector(std::uint8_t* out, std::uint64_t sector, std::uint64_t seq, std::uint32_t writer)
{
    const SectorHeader header{kSectorMagic, writer, sector, seq};
    std::memcpy(out, &header, kHeaderBytes);
    // The seed mixes in all three of sector, seq and writer, with writer shifted up 48 bits before
    // it meets seq.
    std::uint64_t state = Mix(sector ^ Mix(seq ^ (std::uint64_t{writer} << 48)));
    // Odd seqs take the repeated-word fill and even seqs the chained one; MakeSeq(1, 1) is odd and
    // MakeSeq(1, 2) is even.
    if ((seq & 1) != 0) {
        // A short word repeated: the codec packs it into a fraction of the sector.
        const std::uint64_t word = state;
        for (std::size_t at = kHeaderBytes; at < kSectorSize; at += 8) {
            std::memcpy(out + at, &word, 8);
        }
        return;
    }
    // Each word is Mix of the word before it, chaining from the seed.
    for (std::size_t at = kHeaderBytes; at < kSectorSize; at += 8) {
        state = Mix(state);
        std::memcpy(out + at, &state, 8);
    }
}

// Works sector by sector: for each sector it builds the whole image and copies only the part
// inside the range. For offset 1324 and length 700, sector 2 from byte 300 gives 212 bytes, then
// sector 3 from byte 0 gives the remaining 488.
void FillRange(std::uint8_t* out, std::uint64_t offset, std::uint64_t length, std::uint64_t seq, std::uint32_t writer)
{
    std::uint8_t sector[kSectorSize];
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t number = at / kSectorSize;
        const std::uint64_t within = at % kSectorSize;
        const std::uint64_t piece = std::min<std::uint64_t>(kSectorSize - within, length - done);
        FillSector(sector, number, seq, writer);
        std::memcpy(out + done, sector + within, piece);
        done += piece;
    }
}

// The header is copied out before any check, so DescribeSector can still read the magic, sector
// and seq of an image that fails. An image passes only when its header names this very sector and
// regenerating it from its own seq and writer reproduces all 512 bytes, header included. One
// flipped byte or a misplaced image therefore fails.
bool DecodeSector(const std::uint8_t* in, std::uint64_t sector, SectorHeader* header)
{
    std::memcpy(header, in, kHeaderBytes);
    if (header->Magic != kSectorMagic || header->Sector != sector) {
        return false;
    }
    std::uint8_t expected[kSectorSize];
    FillSector(expected, sector, header->Seq, header->Writer);
    return std::memcmp(expected, in, kSectorSize) == 0;
}

// Splits a seq into the run in its top bits and the count in its low kRunShift bits; MakeSeq(1,
// 42) gives "1:42".
std::string SeqText(std::uint64_t seq)
{
    return std::to_string(RunOf(seq)) + ":" + std::to_string(seq & ((std::uint64_t{1} << kRunShift) - 1));
}

// The checks go from most to least specific: all zeros, then a valid image, then an image whose
// magic survives but whose body or sector number does not match. Anything else has no valid magic.
std::string DescribeSector(const std::uint8_t* in, std::uint64_t sector)
{
    if (std::all_of(in, in + kSectorSize, [](std::uint8_t b) { return b == 0; })) {
        return "zeros";
    }
    SectorHeader header;
    if (DecodeSector(in, sector, &header)) {
        return "write " + SeqText(header.Seq) + " of connection " + std::to_string(header.Writer);
    }
    if (header.Magic == kSectorMagic) {
        return "a sector image of write " + SeqText(header.Seq) + " for sector " + std::to_string(header.Sector) +
               ", damaged or misplaced";
    }
    return "no write of this client (torn or foreign)";
}

// Records are validated by kind and field count. S and A records are paired per run only after the
// whole text is read, so a FLUSH counts as answered whenever its run journals an A with the same
// fid, wherever that A stands.
bool ParseJournal(const std::string& text, Journal* journal, std::string* error)
{
    *journal = Journal{};
    std::vector<std::vector<std::uint64_t>> acked;  // per run, FLUSH ids answered
    struct Sent {
        std::uint32_t Run;
        std::uint64_t Fid;
        std::size_t Position;
    };
    std::vector<Sent> sent;
    // A last line without its newline was cut short by a kill of the client: it never happened.
    // (rfind answers npos without any newline, and npos + 1 is 0.)
    const std::size_t whole = text.empty() || text.back() == '\n' ? text.size() : text.rfind('\n') + 1;
    std::istringstream lines(text.substr(0, whole));
    std::string line;
    // Positions number every line from 1, blank ones included, so a record's Position matches its
    // line in error messages and 0 is free to mean no FLUSH.
    std::size_t position = 0;
    while (std::getline(lines, line)) {
        position++;
        if (line.empty()) {
            continue;
        }
        char kind = 0;
        unsigned run = 0;
        unsigned long long a = 0, b = 0, c = 0, d = 0;
        // %c takes the kind character, and the field count then tells the record shapes apart: "R
        // 1" gives 2, a full W record gives 6, and S and A give 3. A W also needs a nonzero count
        // and a fua of 0 or 1.
        int fields = std::sscanf(line.c_str(), "%c %u %llu %llu %llu %llu", &kind, &run, &a, &b, &c, &d);
        const bool ok = (kind == 'R' && fields == 2) || (kind == 'W' && fields == 6 && c > 0 && d <= 1) ||
                        ((kind == 'S' || kind == 'A') && fields == 3);
        // Run 0 is rejected, and runs stop below 2^24 so that run << kRunShift fits in the 64 bits
        // of a seq.
        if (!ok || run == 0 || run >= (1u << 24)) {
            *error = "journal line " + std::to_string(position) + " is malformed: " + line;
            return false;
        }
        journal->LastRun = std::max(journal->LastRun, run);
        // CoveredBefore and acked grow to index run, so later lookups by run stay in range even
        // when run numbers are skipped.
        if (journal->CoveredBefore.size() <= run) {
            journal->CoveredBefore.resize(run + 1, 0);
            acked.resize(run + 1);
        }
        switch (kind) {
        case 'W':
            journal->Writes.push_back(Journal::Write{run, a, b, static_cast<std::uint32_t>(c), d == 1, position});
            break;
        case 'S':
            sent.push_back(Sent{run, a, position});
            journal->Flushes++;
            break;
        case 'A':
            acked[run].push_back(a);
            journal->FlushesAcked++;
            break;
        default:
            break;
        }
    }
    // A FLUSH covers the writes journaled before its S record, so for each run the highest S
    // position whose fid was answered wins.
    for (const Sent& flush : sent) {
        const auto& answered = acked[flush.Run];
        if (std::find(answered.begin(), answered.end(), flush.Fid) != answered.end()) {
            journal->CoveredBefore[flush.Run] = std::max(journal->CoveredBefore[flush.Run], flush.Position);
        }
    }
    return true;
}

// Works in two passes. First the journal decides, per sector, the highest seq some covered write
// put there. Then the image is scanned once, comparing each sector with that seq and tracking 4
// KiB blocks.
CheckResult CheckJournal(const Journal& journal, const std::uint8_t* image, std::uint64_t length, bool allAcked)
{
    CheckResult result;
    const std::uint64_t sectors = length / kSectorSize;
    result.Sectors = sectors;
    // The newest covered write of each sector (0: none). Writes of one sector are journaled in the
    // order they were made, so the last covered record is the newest.
    std::vector<std::uint64_t> required(sectors, 0);
    // Only the first 20 faults are kept in words; the counters still count every one.
    auto fault = [&result](const std::string& text) {
        if (result.Faults.size() < 20) {
            result.Faults.push_back(text);
        }
    };
    for (const Journal::Write& write : journal.Writes) {
        // A write counts as covered when it had FUA, when it was journaled before the last
        // answered FLUSH of its run, or, with allAcked, when it belongs to the last run.
        const bool covered = (allAcked && write.Run == journal.LastRun) || write.Fua || write.Position < journal.CoveredBefore[write.Run];
        if (!covered) {
            continue;
        }
        for (std::uint64_t s = write.FirstSector; s < write.FirstSector + write.Count; s++) {
            // A write reaching past the image is counted torn once, and its remaining sectors are
            // skipped.
            if (s >= sectors) {
                fault("write " + SeqText(write.Seq) + " reaches sector " + std::to_string(s) +
                      ", beyond the image of " + std::to_string(sectors) + " sectors");
                result.Torn++;
                break;
            }
            // required[s] stays 0 for a sector no covered write reached, and the scan below lets
            // such a sector hold anything decodable.
            required[s] = std::max(required[s], write.Seq);
        }
    }
    std::uint64_t blockSeq = 0;
    bool blockMixed = false;
    for (std::uint64_t s = 0; s < sectors; s++) {
        // Every 8 sectors (4096 / 512) a block ends: the block just finished is tallied and
        // tracking restarts.
        if (s % (kBlockSize / kSectorSize) == 0) {
            result.MixedBlocks += blockMixed ? 1 : 0;
            blockSeq = 0;
            blockMixed = false;
        }
        const std::uint8_t* in = image + s * kSectorSize;
        SectorHeader header{};
        const bool valid = DecodeSector(in, s, &header);
        // Zeros are an accepted state read as seq 0, which is below every required seq, so zeros
        // are stale wherever a covered write is due.
        const bool zeros = !valid && std::all_of(in, in + kSectorSize, [](std::uint8_t v) { return v == 0; });
        const std::uint64_t held = valid ? header.Seq : 0;
        // A sector that is neither valid nor zeros is torn and skipped entirely, so it is not also
        // counted stale and does not update the block's seq.
        if (!valid && !zeros) {
            result.Torn++;
            fault("sector " + std::to_string(s) + " (offset " + std::to_string(s * kSectorSize) + ") holds " +
                  DescribeSector(in, s));
            continue;
        }
        // A block is mixed when a sector's seq differs from the previous untorn sector's, as long
        // as that previous sector was not zeros.
        if (blockSeq != 0 && held != blockSeq) {
            blockMixed = true;
        }
        blockSeq = held;
        if (required[s] == 0) {
            continue;
        }
        result.Required++;
        // Held below required means the covered write is lost; held above means a later write
        // replaced it, which is allowed.
        if (held < required[s]) {
            result.Stale++;
            fault("sector " + std::to_string(s) + " (offset " + std::to_string(s * kSectorSize) + ") holds " +
                  DescribeSector(in, s) + ", older than write " + SeqText(required[s]) + (allAcked ? ", which was answered" : ", which a FLUSH or FUA covered"));
        } else if (held > required[s]) {
            result.Newer++;
        }
    }
    // Tallies the last block, which no boundary follows.
    result.MixedBlocks += blockMixed ? 1 : 0;
    return result;
}

}  // namespace zyn::torture
