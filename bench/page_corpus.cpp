// Page corpus generators.
#include "page_corpus.h"

#include <cmath>
#include <cstring>

namespace corpus {
namespace {

// The 13, 7, 17 xorshift: a zero state stays zero forever, so Build forces the low bit on; Next
// answers the low 32 bits.
struct Rng {
    std::uint64_t State;
    std::uint32_t Next()
    {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return static_cast<std::uint32_t>(State);
    }
    // Plain modulo; n must not be 0.
    std::uint32_t Below(std::uint32_t n) { return Next() % n; }
    // Zipf-like choice among n items: small indices far more often.
    std::uint32_t Skewed(std::uint32_t n)
    {
        // u lies in (0, 1] since Next()+1 runs from 1 to 2^32; cubing pulls it toward 0, so with n
        // = 600 a u of 0.5 gives 0.125 * 600 = 75, and the % n keeps the index below n.
        const double u = (Next() + 1.0) / 4294967297.0;
        return static_cast<std::uint32_t>(std::pow(u, 3.0) * n) % n;
    }
};

// Prose: words built from syllables, chosen with a skewed frequency, in sentences and lines.
void FillText(Page& page, Rng& rng)
{
    // The vocabulary is built once from its own fixed seed, so it is the same for every seed and
    // call.
    static std::vector<std::string> words;
    if (words.empty()) {
        static const char* syllables[] = {"the", "in", "ter", "con", "al", "ment", "ing", "ca", "re", "pro", "de",
                                          "ly", "tion", "or", "ver", "com", "to", "is", "an", "sta", "ble", "ex"};
        Rng wordRng{0x9E3779B97F4A7C15ull};
        for (int i = 0; i < 600; i++) {
            std::string word;
            // Each word has 1 to 3 syllables; duplicate words are possible and stay as separate
            // entries.
            const std::uint32_t parts = 1 + wordRng.Below(3);
            for (std::uint32_t p = 0; p < parts; p++) {
                word += syllables[wordRng.Below(sizeof(syllables) / sizeof(syllables[0]))];
            }
            words.push_back(word);
        }
    }
    std::size_t at = 0;
    bool sentenceStart = true;
    std::size_t lineLength = 0;
    while (at < kPageSize) {
        std::string word = words[rng.Skewed(static_cast<std::uint32_t>(words.size()))];
        if (sentenceStart) {
            // Every syllable starts with a lowercase letter, so this shift gives its capital.
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        // A sentence ends after about 1 word in 12, and the next word is capitalised.
        sentenceStart = rng.Below(12) == 0;
        word += sentenceStart ? ". " : (rng.Below(10) == 0 ? ", " : " ");
        // About 1 word in 40 becomes a number, replacing its punctuation too.
        if (rng.Below(40) == 0) {
            word = std::to_string(rng.Below(10000)) + " ";
        }
        lineLength += word.size();
        // The newline goes after the word that passes 72 characters, so lines run slightly past
        // 72.
        if (lineLength > 72) {
            word += "\n";
            lineLength = 0;
        }
        // The last word is cut at the page end.
        for (char c : word) {
            if (at < kPageSize) {
                page[at++] = static_cast<std::uint8_t>(c);
            }
        }
    }
}

// Machine code: functions of prologue, moves through the frame, calls, branches and an
// epilogue, padded between functions.
void FillCode(Page& page, Rng& rng)
{
    std::size_t at = 0;
    auto put = [&](std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            // Bytes past the page end are dropped, so the last function can be cut anywhere.
            if (at < kPageSize) {
                page[at++] = b;
            }
        }
    };
    // Little-endian, low byte first.
    auto put32 = [&](std::uint32_t v) { put({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}); };
    while (at < kPageSize) {
        // The last byte is 4 * (1 to 16), a multiple of 4 from 4 to 64.
        put({0x55, 0x8B, 0xEC, 0x83, 0xEC, std::uint8_t(4 * (1 + rng.Below(16)))});
        // Each function has 4 to 33 body items.
        const std::uint32_t body = 4 + rng.Below(30);
        for (std::uint32_t i = 0; i < body; i++) {
            switch (rng.Below(8)) {
            case 0: put({0x8B, 0x45, std::uint8_t(8 + 4 * rng.Below(6))}); break;
            case 1: put({0x89, 0x45, std::uint8_t(0xFC - 4 * rng.Below(8))}); break;
            case 2: put({0xE8}); put32(0xFFFF0000u | rng.Below(0x10000)); break;
            case 3: put({std::uint8_t(0x74 + rng.Below(2)), std::uint8_t(rng.Below(0x40))}); break;
            case 4: put({std::uint8_t(0x50 + rng.Below(8))}); break;
            case 5: put({0x85, 0xC0}); break;
            case 6: put({0x8B, 0x0D}); put32(0x00400000u + 4 * rng.Below(0x4000)); break;
            default: put({0x33, 0xC0}); break;
            }
        }
        put({0x8B, 0xE5, 0x5D, 0xC3});
        // Pads to the next 16-byte boundary, stopping at the page end.
        while (at % 16 != 0 && at < kPageSize) {
            put({0xCC});
        }
    }
}

// A slotted database page: header, rows of fixed layout growing from the front, slot offsets
// at the back, free space between.
void FillDatabase(Page& page, Rng& rng)
{
    // Zeroing first leaves the free space between rows and slots as zeros.
    page.fill(0);
    // Kept across calls and across Build calls, so two Builds with the same seed give different
    // database pages.
    static std::uint32_t nextKey = 100000;
    static const char* names[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL"};
    // Six 32-bit words, 24 bytes; rows start at 96.
    const std::uint32_t header[6] = {0x5A594E31, nextKey / 40, 0, 0x2000 + rng.Below(100), 0, 0};
    std::memcpy(page.data(), header, sizeof(header));
    constexpr std::size_t kRow = 64;
    // 30 to 53 rows: at most 96 + 53 * 64 = 3488 bytes of rows, while 53 slots take 106 bytes from
    // 3990 up, so the two never meet.
    const std::size_t rows = 30 + rng.Below(24);
    std::size_t at = 96;
    for (std::size_t r = 0; r < rows; r++) {
        std::uint8_t row[kRow] = {};
        const std::uint32_t key = nextKey++;
        // Stamps rise by 3 per key with 0 to 2 of jitter.
        const std::uint32_t stamp = 1700000000u + key * 3 + rng.Below(3);
        const std::uint32_t amount = rng.Below(100000);
        const std::uint16_t status = static_cast<std::uint16_t>(rng.Below(4));
        std::memcpy(row, &key, 4);
        std::memcpy(row + 4, &stamp, 4);
        std::memcpy(row + 8, &amount, 4);
        std::memcpy(row + 12, &status, 2);
        const char* name = names[rng.Skewed(8)];
        // Names are at most 7 characters, padded with spaces to 32.
        std::memset(row + 16, ' ', 32);
        std::memcpy(row + 16, name, std::strlen(name));
        const std::uint32_t region = rng.Below(50);
        std::memcpy(row + 48, &region, 4);
        std::memcpy(page.data() + at, row, kRow);
        const std::uint16_t offset = static_cast<std::uint16_t>(at);
        // Slot r sits at 4096 - 2(r + 1): slot 0 at 4094, slot 1 at 4092, growing toward the
        // front.
        std::memcpy(page.data() + kPageSize - 2 * (r + 1), &offset, 2);
        at += kRow;
    }
}

void FillRandom(Page& page, Rng& rng)
{
    // 1024 values fill the page completely.
    for (std::size_t i = 0; i < kPageSize; i += 4) {
        const std::uint32_t v = rng.Next();
        std::memcpy(page.data() + i, &v, 4);
    }
}

}  // namespace

const char* KindName(PageKind kind)
{
    switch (kind) {
    case PageKind::Text: return "text";
    case PageKind::Code: return "code";
    case PageKind::Database: return "database";
    case PageKind::Zero: return "zero";
    case PageKind::Random: return "random";
    }
    // Reached only for a value outside the five enumerators.
    return "?";
}

std::vector<CorpusPage> Build(std::size_t count, std::uint64_t seed)
{
    // Out of every 20 pages: 5 text, 4 code, 5 database, 2 zero, 4 random.
    static const PageKind mix[20] = {PageKind::Text,     PageKind::Code,   PageKind::Database, PageKind::Random, PageKind::Text,
                                 PageKind::Database, PageKind::Code,   PageKind::Zero,     PageKind::Text,   PageKind::Random,
                                 PageKind::Database, PageKind::Code,   PageKind::Text,     PageKind::Database, PageKind::Random,
                                 PageKind::Zero,     PageKind::Code,   PageKind::Text,     PageKind::Database, PageKind::Random};
    // One generator runs through all pages, so each page depends on every earlier non-zero page;
    // zero pages draw nothing. The | 1 keeps the state nonzero, which also makes seeds 2 and 3
    // give the same corpus.
    Rng rng{seed | 1};
    std::vector<CorpusPage> pages(count);
    for (std::size_t i = 0; i < count; i++) {
        // Kinds repeat every 20 pages in the fixed order of mix.
        pages[i].Kind = mix[i % 20];
        Page& page = pages[i].Bytes;
        switch (pages[i].Kind) {
        case PageKind::Text: FillText(page, rng); break;
        case PageKind::Code: FillCode(page, rng); break;
        case PageKind::Database: FillDatabase(page, rng); break;
        case PageKind::Zero: page.fill(0); break;
        case PageKind::Random: FillRandom(page, rng); break;
        }
    }
    return pages;
}

}  // namespace corpus
