// A corpus of 4096-byte pages shaped like what a disk cache holds: text, executable code,
// database pages, zero pages and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corpus {

constexpr std::size_t kPageSize = 4096;
using Page = std::array<std::uint8_t, kPageSize>;

enum class PageKind { Text, Code, Database, Zero, Random };
constexpr PageKind kKinds[] = {PageKind::Text, PageKind::Code, PageKind::Database, PageKind::Zero, PageKind::Random};

// The name of a kind, for reports.
const char* KindName(PageKind kind);

struct CorpusPage {
    PageKind Kind;
    Page Bytes;
};

// Builds count pages in a fixed mix (text 25 %, code 20 %, database 25 %, zero 10 %, random
// 20 %), interleaved, from a fixed seed.
std::vector<CorpusPage> Build(std::size_t count, std::uint64_t seed);

}  // namespace corpus
