// The tracked names: lookup, adding with the LRU limit, removing, resetting and listing.
#include <cstring>

#include "drv/pooltags.h"
#include "frame/globals.h"
#include "tracking/records.h"
#include "tracking/trackeddb.h"

namespace {

// Bytes a name takes in the name storage count.
ULONG NameCost(const TrackedNameRecord* record) { return record->Name.Length + sizeof(WCHAR); }

// Mirrors the name storage count into the statistics. Names lock held exclusive.
void PublishNameBytes(TrackedFileDatabase* db) { ZynStatistics.TrackedNameBytes = db->NameBytes; }

// Unlinks a name record from its chain and NameLruList and frees it. Names lock held exclusive.
void DropTrackedName(TrackedFileDatabase* db, TrackedNameRecord* record)
{
    RemoveEntryList(&record->BucketLinks);
    RemoveEntryList(&record->LruLinks);
    // The cost subtracted here is the same Name.Length + 2 that AddTrackedName added, so NameBytes
    // returns to its earlier value: a 10-character name takes 20 + 2 = 22 bytes.
    db->NameBytes -= NameCost(record);
    FreeNameRecord(record);
}

// Drops least recently used names while the names take the whole limit or more.
void EnforceNameLimit(TrackedFileDatabase* db)
{
    // The comparison is >=, so reaching the limit exactly also evicts. A single new name that
    // alone reaches the limit is evicted as well, because it is then also the tail.
    while (db->NameBytes >= db->NameLimitBytes && !IsListEmpty(&db->NameLruList)) {
        // AddTrackedName inserts at the head, and a policy change does not move a record, so
        // Blink, the tail, is the earliest added name still tracked.
        TrackedNameRecord* oldest = CONTAINING_RECORD(db->NameLruList.Blink, TrackedNameRecord, LruLinks);
        DropTrackedName(db, oldest);
    }
}

}  // namespace

void AcquireNamesLock(TrackedFileDatabase* db, BOOLEAN exclusive)
{
    // Normal kernel APCs stay disabled while the resource is held. ReleaseNamesLock leaves the
    // region only after releasing, so each acquire needs exactly one matching release.
    KeEnterCriticalRegion();
    if (exclusive) {
        ExAcquireResourceExclusiveLite(&db->NamesLock, TRUE);
    } else {
        ExAcquireResourceSharedLite(&db->NamesLock, TRUE);
    }
}

void ReleaseNamesLock(TrackedFileDatabase* db)
{
    ExReleaseResourceLite(&db->NamesLock);
    KeLeaveCriticalRegion();
}

TrackedNameRecord* MakeNameRecord(PCUNICODE_STRING name, UCHAR policy)
{
    // For example, 0xFFFE + 2 would wrap the USHORT MaximumLength to 0.
    if (name->Length > 0xFFFC) {
        return nullptr;  // Length + 2 must fit a counted string's maximum
    }
    // Header, characters and terminator share one block, and Name.Buffer points just past the
    // header.
    const SIZE_T bytes = sizeof(TrackedNameRecord) + name->Length + sizeof(WCHAR);
    auto* record = static_cast<TrackedNameRecord*>(ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_TRACKED_FILE));
    if (record == nullptr) {
        return nullptr;
    }
    InitializeListHead(&record->BucketLinks);
    InitializeListHead(&record->LruLinks);
    // The policy fills the low byte. AddTrackedName later replaces only that byte, so a flag set
    // here outside it survives policy changes.
    record->PolicyWord = policy;
    if (NameIsDirectoryPrefix(name)) {
        record->PolicyWord |= DirectoryPrefixFlag;
    }
    // The record stays NoBucket until AddTrackedName links it and stores its hash.
    record->BucketIndex = NoBucket;
    record->Name.Length = name->Length;
    record->Name.MaximumLength = static_cast<USHORT>(name->Length + sizeof(WCHAR));
    record->Name.Buffer = reinterpret_cast<PWSTR>(record + 1);
    std::memcpy(record->Name.Buffer, name->Buffer, name->Length);
    record->Name.Buffer[name->Length / sizeof(WCHAR)] = 0;
    return record;
}

void FreeNameRecord(TrackedNameRecord* record) { ExFreePoolWithTag(record, TAG_TRACKED_FILE); }

TrackedNameRecord* LookupTrackedName(TrackedFileDatabase* db, PCUNICODE_STRING name, BOOLEAN exactOnly)
{
    // An empty name finds nothing, even when directory-prefix records exist.
    if (name->Length == 0) {
        return nullptr;
    }

    // The exact pass scans only this name's chain, so NameHash must put names that NamesEqual
    // matches in the same bucket.
    PLIST_ENTRY chain = &db->TrackedNameTable[NameHash(name)];
    for (PLIST_ENTRY entry = chain->Flink; entry != chain; entry = entry->Flink) {
        TrackedNameRecord* record = CONTAINING_RECORD(entry, TrackedNameRecord, BucketLinks);
        if (NamesEqual(&record->Name, name)) {
            return record;
        }
    }
    // Add and Remove pass exactOnly, and EnforceExactMatch defaults to 1, so the prefix scan runs
    // only for other callers with that parameter cleared.
    if (exactOnly || ZynParameters.EnforceExactMatch != 0) {
        return nullptr;
    }

    // The longest directory prefix of the name wins; of equal lengths the first found stays.
    TrackedNameRecord* best = nullptr;
    // A prefix hashes differently from the full name, so every bucket is scanned. For example,
    // flagged records of 12 and 22 bytes that both prefix a 40-byte name give the 22-byte one.
    for (ULONG bucket = 0; bucket < db->BucketCount; bucket++) {
        chain = &db->TrackedNameTable[bucket];
        for (PLIST_ENTRY entry = chain->Flink; entry != chain; entry = entry->Flink) {
            TrackedNameRecord* record = CONTAINING_RECORD(entry, TrackedNameRecord, BucketLinks);
            // Skipping longer records keeps NamePrefixEqual from comparing past the end of the
            // name.
            if ((record->PolicyWord & DirectoryPrefixFlag) == 0 || record->Name.Length > name->Length) {
                continue;
            }
            if ((best == nullptr || record->Name.Length > best->Name.Length) &&
                NamePrefixEqual(&record->Name, name, record->Name.Length)) {
                best = record;
            }
        }
    }
    return best;
}

void FreeAllTrackedNames(TrackedFileDatabase* db)
{
    // This walks the buckets, but DropTrackedName also unlinks each record from NameLruList and
    // subtracts its cost, so both structures empty together.
    for (ULONG bucket = 0; bucket < db->BucketCount; bucket++) {
        PLIST_ENTRY chain = &db->TrackedNameTable[bucket];
        while (!IsListEmpty(chain)) {
            DropTrackedName(db, CONTAINING_RECORD(chain->Flink, TrackedNameRecord, BucketLinks));
        }
    }
    PublishNameBytes(db);
}

BOOLEAN AddTrackedName(PCUNICODE_STRING name, UCHAR policy)
{
    BOOLEAN added = FALSE;
    TrackedFileDatabase* db = TrackedFileDb;

    // This returns without taking the lock when tracking is off.
    if (!TrackingIsEnabled() || db == nullptr || !ValidTrackedName(name)) {
        return FALSE;
    }

    AcquireNamesLock(db, TRUE);
    // An exact lookup ensures that adding a longer name never rewrites the directory prefix that
    // would cover it.
    TrackedNameRecord* record = LookupTrackedName(db, name, TRUE);
    if (record != nullptr) {
        // A known name keeps its place, its size and its directory behaviour.
        record->PolicyWord = static_cast<USHORT>((record->PolicyWord & ~0xFFu) | policy);
        added = TRUE;
    } else {
        record = MakeNameRecord(name, policy);
        if (record != nullptr) {
            record->BucketIndex = static_cast<USHORT>(NameHash(name));
            InsertHeadList(&db->TrackedNameTable[record->BucketIndex], &record->BucketLinks);
            InsertHeadList(&db->NameLruList, &record->LruLinks);
            db->NameBytes += NameCost(record);
            // Eviction happens before publishing, so the statistics never show a count above the
            // limit.
            EnforceNameLimit(db);
            PublishNameBytes(db);
            added = TRUE;
        }
    }
    ReleaseNamesLock(db);
    return added;
}

NTSTATUS RemoveTrackedName(PCUNICODE_STRING name)
{
    NTSTATUS status = STATUS_NO_SUCH_FILE;
    TrackedFileDatabase* db = TrackedFileDb;

    // Validation comes first, so an invalid name gets STATUS_INVALID_PARAMETER even with no
    // database. TrackingEnabled is not checked here.
    if (!ValidTrackedName(name)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (db == nullptr) {
        return STATUS_NO_SUCH_FILE;
    }

    AcquireNamesLock(db, TRUE);
    TrackedNameRecord* record = LookupTrackedName(db, name, TRUE);
    if (record != nullptr) {
        DropTrackedName(db, record);
        PublishNameBytes(db);
        status = STATUS_SUCCESS;
    }
    ReleaseNamesLock(db);
    return status;
}

BOOLEAN ResetTrackedNames(VOID)
{
    TrackedFileDatabase* db = TrackedFileDb;
    if (db != nullptr) {
        AcquireNamesLock(db, TRUE);
        FreeAllTrackedNames(db);
        ReleaseNamesLock(db);
    }
    return TRUE;
}

NTSTATUS ListTrackedNames(PVOID buffer, PULONG length)
{
    NTSTATUS status = STATUS_SUCCESS;
    TrackedFileDatabase* db = TrackedFileDb;

    if (!TrackingIsEnabled() || db == nullptr) {
        *length = 0;
        return STATUS_SUCCESS;
    }

    AcquireNamesLock(db, FALSE);
    // Each entry: the characters, u16 0, u16 policy word, u16 0; then four zero bytes.
    ULONGLONG need = sizeof(ULONG);
    // Sizing walks the LRU list and writing walks the buckets. Both hold the same records, and the
    // shared lock stays held across both passes, so the totals agree.
    for (PLIST_ENTRY entry = db->NameLruList.Flink; entry != &db->NameLruList; entry = entry->Flink) {
        const TrackedNameRecord* record = CONTAINING_RECORD(entry, TrackedNameRecord, LruLinks);
        if (record->Name.Length > 0) {
            need += record->Name.Length + 3 * sizeof(USHORT);
        }
    }

    // With no nonempty names the caller gets length 0 and success, and the buffer is never
    // touched.
    if (need == sizeof(ULONG)) {
        *length = 0;
    } else if (buffer == nullptr || *length < need) {
        *length = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        auto* out = static_cast<UCHAR*>(buffer);
        // Pre-zeroing supplies every separator and the closing four bytes, so the loop writes only
        // characters and policy words.
        std::memset(out, 0, need);
        for (ULONG bucket = 0; bucket < db->BucketCount; bucket++) {
            PLIST_ENTRY chain = &db->TrackedNameTable[bucket];
            for (PLIST_ENTRY entry = chain->Flink; entry != chain; entry = entry->Flink) {
                const TrackedNameRecord* record = CONTAINING_RECORD(entry, TrackedNameRecord, BucketLinks);
                if (record->Name.Length == 0) {
                    continue;
                }
                std::memcpy(out, record->Name.Buffer, record->Name.Length);
                // This steps past the characters and the zero terminator slot.
                out += record->Name.Length + sizeof(USHORT);
                std::memcpy(out, &record->PolicyWord, sizeof(USHORT));
                // This steps past the policy word and the zero slot after it.
                out += 2 * sizeof(USHORT);
            }
        }
        *length = static_cast<ULONG>(need);
    }
    ReleaseNamesLock(db);
    return status;
}
