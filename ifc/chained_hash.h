// The exclusion table: names in 4099 buckets, each a circular doubly linked chain guarded by its
// own reader/writer lock, and an entry count kept with atomic operations.
//
// Lock order: a caller holds at most one bucket lock at a time. The count is changed after the
// bucket's write lock is released, so it may briefly lag the chains.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "um/windows.h"

namespace zynifc {

// Longest name of the table, in units without the NUL.
inline constexpr std::size_t kMaxExclusionName = 259;

// The name as the table compares it: '/' becomes '\', letters become lower case. Answers
// ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for a null or too long name.
DWORD NormaliseName(const WCHAR* name, std::u16string* normalised);

class ExclusionTable {
public:
    static constexpr std::uint32_t kBuckets = 4099;

    ExclusionTable();
    ~ExclusionTable();
    ExclusionTable(const ExclusionTable&) = delete;
    ExclusionTable& operator=(const ExclusionTable&) = delete;

    // The bucket of a normalised name.
    static std::uint32_t Hash(std::u16string_view name);

    // Adds a normalised name: ERROR_SUCCESS, ERROR_ALREADY_EXISTS or ERROR_NOT_ENOUGH_MEMORY.
    DWORD Add(std::u16string_view name);
    // Removes a normalised name: ERROR_SUCCESS or ERROR_NOT_FOUND.
    DWORD Remove(std::u16string_view name);
    // Whether a normalised name is an entry.
    bool Contains(std::u16string_view name) const;
    // The number of entries.
    std::uint32_t Count() const { return count_.load(); }
    // Every name in bucket and chain order, each bucket read under its lock (the whole is not
    // one snapshot).
    std::vector<std::u16string> Names() const;

private:
    // One name: chain links, the name, and its units with a NUL stored behind the entry.
    struct Entry {
        Entry* Next;
        Entry* Prev;
        const WCHAR* Name;
        std::size_t Length;
    };
    struct Bucket {
        Entry Head;                    // circular chain head; Head.Next == &Head when empty
        mutable std::shared_mutex Lock;  // shared to read the chain, exclusive to change it
    };
    // The entry of a name in a bucket whose lock the caller holds, or null.
    static Entry* Find(const Bucket& bucket, std::u16string_view name);

    std::unique_ptr<Bucket[]> buckets_;
    std::atomic<std::uint32_t> count_{0};
};

}  // namespace zynifc
