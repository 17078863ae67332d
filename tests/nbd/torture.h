// The data and the journal of the NBD load client zynnbdtorture.
//
// Every byte the client writes comes from a self-describing sector image: sector s written by
// write number `seq` of connection `writer` holds a 24-byte header (magic, writer, s, seq) and a
// fill derived from those three values, so any 512-byte sector read back (from the export or from
// the backing file) says which write it came from, or that it is none of them (torn, foreign,
// misplaced).
//
// The journal is a text file the client appends to while it runs, one record a line:
//   R run                              a run of the client begins
//   W run seq first_sector count fua   a write of whole sectors was answered (fua: 1 with FUA)
//   S run fid                          a FLUSH is about to be sent (the file is synced first)
//   A run fid                          that FLUSH was answered with success (synced)
// A FLUSH covers every write answered before it was sent, on any connection of the same run (the
// same life of the server); a FUA write covers itself. CheckJournal reads the backing file
// afterwards and verifies that each sector holds the last covered write or a later one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyn::torture {

inline constexpr std::uint32_t kSectorSize = 512;
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kSectorMagic = 0x5A545254;  // "ZTRT"
inline constexpr int kRunShift = 40;                       // seq = run << 40 | count

struct SectorHeader {
    std::uint32_t Magic;
    std::uint32_t Writer;
    std::uint64_t Sector;
    std::uint64_t Seq;
};

inline std::uint64_t MakeSeq(std::uint32_t run, std::uint64_t count) { return (std::uint64_t{run} << kRunShift) | count; }
inline std::uint32_t RunOf(std::uint64_t seq) { return static_cast<std::uint32_t>(seq >> kRunShift); }

// The 512 bytes of sector `sector` as write `seq` of `writer` makes them. Odd seqs get a fill
// that compresses well, even ones a random fill.
void FillSector(std::uint8_t* out, std::uint64_t sector, std::uint64_t seq, std::uint32_t writer);
// The bytes [offset, offset + length) of the export as write `seq` of `writer` makes them.
void FillRange(std::uint8_t* out, std::uint64_t offset, std::uint64_t length, std::uint64_t seq,
               std::uint32_t writer);
// True when in[0..512) is exactly a sector image made for `sector` (by any write); *header gets
// its header.
bool DecodeSector(const std::uint8_t* in, std::uint64_t sector, SectorHeader* header);
// What a sector holds, in words: "zeros", "write 1:42 of connection 3" or "no write of this
// client (torn or foreign)".
std::string DescribeSector(const std::uint8_t* in, std::uint64_t sector);
// "run:count" of a seq.
std::string SeqText(std::uint64_t seq);

// One journal, parsed.
struct Journal {
    struct Write {
        std::uint32_t Run;
        std::uint64_t Seq;
        std::uint64_t FirstSector;
        std::uint32_t Count;
        bool Fua;
        std::size_t Position;  // index of the record
    };
    std::vector<Write> Writes;
    std::uint32_t LastRun = 0;
    // Per run, the record index of the last FLUSH sent whose answer is journaled (0: none).
    std::vector<std::size_t> CoveredBefore;
    std::size_t Flushes = 0;       // FLUSHes sent
    std::size_t FlushesAcked = 0;  // and answered
};

// Parses journal text; false with *error naming the line at fault.
bool ParseJournal(const std::string& text, Journal* journal, std::string* error);

struct CheckResult {
    std::uint64_t Sectors = 0;         // sectors of the image read
    std::uint64_t Required = 0;        // sectors a covered write must be in
    std::uint64_t Newer = 0;           // of those, holding a later write than the covered one
    std::uint64_t Stale = 0;           // holding an older write, or zeros, in place of a covered one
    std::uint64_t Torn = 0;            // holding something no write made for that sector
    std::uint64_t MixedBlocks = 0;     // 4 KiB blocks whose sectors come from different writes
    std::vector<std::string> Faults;   // the first faults, in words
    bool Ok() const { return Stale == 0 && Torn == 0; }
};

// Checks an image (the backing file's bytes, read directly) against the journal. allAcked: every
// answered write of the last run counts as covered (after a clean stop of the server, or with a
// policy that answers writes only once they are on the store), not only the flushed and FUA ones;
// earlier runs ended in a kill. A sector no covered write reached may hold zeros or any write of this client.
CheckResult CheckJournal(const Journal& journal, const std::uint8_t* image, std::uint64_t length, bool allAcked);

}  // namespace zyn::torture
