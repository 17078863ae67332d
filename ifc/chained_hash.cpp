// The exclusion table's buckets and chains.
#include "chained_hash.h"

#include "ifcinternal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zynifc {

// Turns '/' into '\' and lowers ASCII capitals and the Latin-1 capitals 0xC0 to 0xDE except 0xD7
// by adding 0x20, so "C:/Srv" becomes "c:\srv". A name longer than kMaxExclusionName units is
// refused and the output is left empty.
DWORD NormaliseName(const WCHAR* name, std::u16string* normalised)
{
    if (name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    normalised->clear();
    for (std::size_t i = 0; name[i] != 0; ++i) {
        if (i >= kMaxExclusionName) {
            normalised->clear();
            return ERROR_INVALID_PARAMETER;
        }
        WCHAR c = name[i];
        if (c == u'/') {
            c = u'\\';
        } else if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
            c = static_cast<WCHAR>(c + 0x20);
        }
        normalised->push_back(c);
    }
    return ERROR_SUCCESS;
}

// Each bucket starts as a circular list whose head points to itself. Find, Names and the
// destructor stop when they come back round to the head.
ExclusionTable::ExclusionTable() : buckets_(new Bucket[kBuckets])
{
    for (std::uint32_t i = 0; i < kBuckets; ++i) {
        buckets_[i].Head.Next = &buckets_[i].Head;
        buckets_[i].Head.Prev = &buckets_[i].Head;
    }
}

ExclusionTable::~ExclusionTable()
{
    for (std::uint32_t i = 0; i < kBuckets; ++i) {
        Entry* head = &buckets_[i].Head;
        for (Entry* entry = head->Next; entry != head;) {
            Entry* next = entry->Next;
            // An entry's name text sits in the same block as the entry (see Add), so one free
            // releases both.
            std::free(entry);
            entry = next;
        }
    }
}

// Every step reduces h modulo kBuckets, so the result is always a valid bucket index. The
// multiplier a changes at each position, so the same unit counts differently in different places.
std::uint32_t ExclusionTable::Hash(std::u16string_view name)
{
    std::uint32_t h = 0;
    std::uint32_t a = 31415;
    for (char16_t b : name) {
        h = (b + a * h) % kBuckets;
        a = (a * 27183) % (kBuckets - 1);
    }
    return h;
}

// Compares length and units exactly, so names must already be normalised. The caller must hold the
// bucket's lock.
ExclusionTable::Entry* ExclusionTable::Find(const Bucket& bucket, std::u16string_view name)
{
    const Entry* head = &bucket.Head;
    for (Entry* entry = head->Next; entry != head; entry = entry->Next) {
        if (std::u16string_view(entry->Name, entry->Length) == name) {
            return entry;
        }
    }
    return nullptr;
}

DWORD ExclusionTable::Add(std::u16string_view name)
{
    Bucket& bucket = buckets_[Hash(name)];
    // The read-locked check is only a shortcut that skips the allocation for a name already
    // present. It is skipped while the table is empty.
    if (count_.load() != 0) {
        std::shared_lock<std::shared_mutex> read(bucket.Lock);
        if (Find(bucket, name) != nullptr) {
            return ERROR_ALREADY_EXISTS;
        }
    }
    // Allocates the entry and its name, plus a NUL, as one block.
    auto* entry = static_cast<Entry*>(Allocate(sizeof(Entry) + (name.size() + 1) * sizeof(WCHAR), false));
    if (entry == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* text = reinterpret_cast<WCHAR*>(entry + 1);
    std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    text[name.size()] = 0;
    entry->Name = text;
    entry->Length = name.size();
    {
        // Checked again under the write lock: two threads adding the same name add it once.
        std::unique_lock<std::shared_mutex> write(bucket.Lock);
        if (Find(bucket, name) != nullptr) {
            write.unlock();
            std::free(entry);
            return ERROR_ALREADY_EXISTS;
        }
        // Links the new entry in at the front of the bucket's circular list.
        entry->Next = bucket.Head.Next;
        entry->Prev = &bucket.Head;
        bucket.Head.Next->Prev = entry;
        bucket.Head.Next = entry;
    }
    count_.fetch_add(1);
    return ERROR_SUCCESS;
}

DWORD ExclusionTable::Remove(std::u16string_view name)
{
    Bucket& bucket = buckets_[Hash(name)];
    Entry* entry = nullptr;
    {
        std::unique_lock<std::shared_mutex> write(bucket.Lock);
        entry = Find(bucket, name);
        if (entry == nullptr) {
            return ERROR_NOT_FOUND;
        }
        // Once unlinked under the write lock, no other thread can reach the entry, so it is freed
        // after the lock is released.
        entry->Prev->Next = entry->Next;
        entry->Next->Prev = entry->Prev;
    }
    std::free(entry);
    count_.fetch_sub(1);
    return ERROR_SUCCESS;
}

bool ExclusionTable::Contains(std::u16string_view name) const
{
    if (count_.load() == 0) {
        return false;
    }
    const Bucket& bucket = buckets_[Hash(name)];
    std::shared_lock<std::shared_mutex> read(bucket.Lock);
    return Find(bucket, name) != nullptr;
}

std::vector<std::u16string> ExclusionTable::Names() const
{
    std::vector<std::u16string> names;
    // Each bucket is locked on its own, so the list is not one snapshot across buckets. The loop
    // stops early once the count drops to zero.
    for (std::uint32_t i = 0; i < kBuckets && count_.load() != 0; ++i) {
        const Bucket& bucket = buckets_[i];
        std::shared_lock<std::shared_mutex> read(bucket.Lock);
        for (const Entry* entry = bucket.Head.Next; entry != &bucket.Head; entry = entry->Next) {
            names.emplace_back(entry->Name, entry->Length);
        }
    }
    return names;
}

}  // namespace zynifc
