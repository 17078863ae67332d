// The tracked-file database: its root, its two tables and its records.
//
// The database decides which files the cache serves and how. It holds two kinds of records:
//   - TrackedNameRecords: names (files, or directories matched as prefixes) that an
//     administrator asked to track, each with a PolicyByte. They hang in TrackedNameTable by
//     NameHash and in NameLruList, most recently used first; their total size is kept below
//     the name storage limit by dropping the least recently used.
//   - OpenFileRecords: one per open file stream, keyed by the stream context the file system
//     keeps in the file object (a 32-bit value), made when the file-system filter reports an
//     open and looked up for every read and write.
// Three special name records stand outside the tables and give the policy of paging files, of
// files whose name is not tracked and of files whose name cannot be read.
//
// Locks, in the order they are taken:
//   1. NamesLock, an executive resource taken inside a critical region: TrackedNameTable,
//      NameLruList, NameBytes and every field of a TrackedNameRecord in the table. It is never
//      taken while a bucket spin lock is held.
//   2. A bucket's spin lock: that bucket's chain and the EffectivePolicy and CountedCached of
//      its records.
//   3. PolicyLock, a spin lock nested inside a bucket lock while an effective policy is
//      computed.
// TrackingEnabled is read without a lock; open counts and the open-file count change
// atomically.
#pragma once

#include "km/kernel.h"
#include "tracking/names.h"

// Policy word flag of a name record whose name ends in a backslash or slash.
inline constexpr USHORT DirectoryPrefixFlag = 0x1000;

// Bucket index of a name record that is not in TrackedNameTable.
inline constexpr USHORT NoBucket = 0xFFFF;

// A tracked name, allocated as one block with its characters right behind it ("kzTF").
struct TrackedNameRecord {
    LIST_ENTRY BucketLinks;  // chain of its TrackedNameTable bucket (NamesLock)
    LIST_ENTRY LruLinks;     // NameLruList, most recently used first (NamesLock)
    USHORT PolicyWord;       // PolicyByte in bits 0-7, DirectoryPrefixFlag (NamesLock)
    USHORT BucketIndex;      // NameHash of the name, NoBucket until inserted
    UNICODE_STRING Name;     // MaximumLength = Length + 2; Buffer points behind the record, NUL-terminated
};

// One open file stream ("kzTF"); lives while the stream has opens or a section.
struct OpenFileRecord {
    LIST_ENTRY BucketLinks;   // chain of bucket Key mod 2047 (bucket lock)
    ULONG Key;                // the stream context; fixed
    volatile LONG OpenCount;  // opens not yet closed; atomic
    UCHAR NamePolicy;         // PolicyByte of the name record that matched; fixed
    UCHAR EffectivePolicy;    // PolicyByte of the stream's requests, starts at 1 (bucket lock)
    BOOLEAN CountedCached;    // counted in the CachedFiles gauge (bucket lock)
    UNICODE_STRING Name;      // the file's name in its own block ("kzBF"); empty when unknown
};

// One bucket of OpenFileTable.
struct OpenFileBucket {
    LIST_ENTRY Chain;   // OpenFileRecords, newest first
    KSPIN_LOCK Lock;    // guards Chain and its records' policies
    KIRQL SavedIrql;    // IRQL to return to when Lock is released; written by the holder
};

// The database root ("kzFT"), one instance while the driver lives.
struct TrackedFileDatabase {
    OpenFileBucket* OpenFileTable;       // TrackedBucketCount buckets
    LIST_ENTRY* TrackedNameTable;        // TrackedBucketCount chain heads (NamesLock)
    ULONG NameLimitBytes;                // TrackedFileDatabaseSizeKB x 1024
    LIST_ENTRY NameLruList;              // every TrackedNameRecord of the table (NamesLock)
    ULONG BucketCount;                   // TrackedBucketCount
    UNICODE_STRING RegistryPath;         // copy of the path given at creation; not otherwise used
    TrackedNameRecord* PagefileRecord;   // "?:\Pagefile.sys", PolicyPagefile
    TrackedNameRecord* DynamicFilesRecord;    // "?:\DynamicFiles\", PolicyDynamic
    TrackedNameRecord* UntrackedFilesRecord;  // "?:\UntrackedFiles\", PolicyUntracked
    volatile LONG OpenFileCount;         // OpenFileRecords in the table; atomic
    ULONG NameBytes;                     // sum of Length + 2 over the table's names (NamesLock)
    KSPIN_LOCK PolicyLock;               // held while an effective policy is computed
    ERESOURCE NamesLock;                 // the names lock
    BOOLEAN NamesLockReady;              // NamesLock is initialised
};

// The database, or null while none exists.
extern TrackedFileDatabase* TrackedFileDb;

// Nonzero while the database is usable: set by creation once the tables exist, cleared first
// by destruction. Read without a lock by every entry point.
extern volatile LONG TrackingEnabled;

// Answers whether TrackingEnabled is set.
inline BOOLEAN TrackingIsEnabled() { return ReadAcquire(&TrackingEnabled) != 0; }

// Adds one to a plain statistics counter (relaxed, so concurrent callers never lose counts).
inline void CountStatistic(ULONG* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// Takes the names lock shared or exclusive, inside a critical region.
void AcquireNamesLock(TrackedFileDatabase* db, BOOLEAN exclusive);

// Releases the names lock and leaves the critical region.
void ReleaseNamesLock(TrackedFileDatabase* db);

// Makes a name record of a name and a PolicyByte (with DirectoryPrefixFlag when the name ends
// in a separator), not inserted anywhere; null without memory or for a name of 65534 bytes or
// more.
TrackedNameRecord* MakeNameRecord(PCUNICODE_STRING name, UCHAR policy);

// Frees a name record made by MakeNameRecord.
void FreeNameRecord(TrackedNameRecord* record);

// Finds the record of a name: exact (case-blind) match first, then, unless exactOnly or
// EnforceExactMatch, the longest directory prefix. The names lock must be held.
TrackedNameRecord* LookupTrackedName(TrackedFileDatabase* db, PCUNICODE_STRING name, BOOLEAN exactOnly);

// Unlinks and frees every name of the table. The names lock must be held exclusive.
void FreeAllTrackedNames(TrackedFileDatabase* db);

// Returns the bucket of a stream key.
inline OpenFileBucket* BucketOfKey(TrackedFileDatabase* db, ULONG key)
{
    return &db->OpenFileTable[key % TrackedBucketCount];
}

// Takes a bucket's spin lock, saving the caller's IRQL in the bucket.
void LockBucket(OpenFileBucket* bucket);

// Releases a bucket's spin lock and returns to the saved IRQL.
void UnlockBucket(OpenFileBucket* bucket);

// Finds the record of a key in a bucket whose lock the caller holds; null when none.
OpenFileRecord* FindOpenFile(OpenFileBucket* bucket, ULONG key);

// Unlinks and frees an open-file record, keeping the counters right; bucket lock held.
void FreeOpenFile(TrackedFileDatabase* db, OpenFileRecord* record);
