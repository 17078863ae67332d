// ZynCache control protocol: the control codes of \Device\ZynCache and the records that cross
// between the driver and user mode.
//
// This header is shared by the driver and by user-mode code (the client library, the monitor,
// tools). It therefore includes nothing but standard headers; every record keeps its 32-bit
// layout to the byte and is pinned below with static_asserts on its size and on every field's
// offset. All numbers are little-endian.
//
// Every control code has device type 0xD917, access FILE_ANY_ACCESS and method METHOD_BUFFERED:
// input and output share one system buffer, and the driver reads the whole input before it
// writes any output.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t ZYN_DEVICE_TYPE = 0xD917;

// Builds a control code of the ZYN device type, FILE_ANY_ACCESS, METHOD_BUFFERED.
constexpr std::uint32_t ZynControlCode(std::uint32_t function)
{
    return (ZYN_DEVICE_TYPE << 16) | (function << 2);
}

// Returns the function number of a control code (bits 2 to 13).
constexpr std::uint32_t ZynControlFunction(std::uint32_t code) { return (code >> 2) & 0xFFF; }

// Returns the device type of a control code (the high 16 bits).
constexpr std::uint32_t ZynControlDeviceType(std::uint32_t code) { return code >> 16; }

inline constexpr std::uint32_t IOCTL_ZYN_LINK_DISK_FILTER = ZynControlCode(1);            // in 4 bytes, out 60
inline constexpr std::uint32_t IOCTL_ZYN_LINK_FS_FILTER = ZynControlCode(2);              // in 4 bytes, out 64
inline constexpr std::uint32_t IOCTL_ZYN_FLUSH_CACHE = ZynControlCode(3);                 // no input, no output
inline constexpr std::uint32_t IOCTL_ZYN_QUERY_PAGING_FILES = ZynControlCode(9);          // sent to the file-system filter
inline constexpr std::uint32_t IOCTL_ZYN_START_TRACKING = ZynControlCode(11);             // in NUL-terminated UTF-16 name
inline constexpr std::uint32_t IOCTL_ZYN_STOP_TRACKING = ZynControlCode(12);              // in NameRecord
inline constexpr std::uint32_t IOCTL_ZYN_GET_TRACKED_FILES = ZynControlCode(16);          // out tracked-files buffer
inline constexpr std::uint32_t IOCTL_ZYN_GET_OPEN_FILES = ZynControlCode(18);             // in u32 skip flag, out open-file list
inline constexpr std::uint32_t IOCTL_ZYN_GET_CACHE_STATE = ZynControlCode(19);            // out CacheStateInfo
inline constexpr std::uint32_t IOCTL_ZYN_GET_STATISTICS = ZynControlCode(20);             // out StatisticsRecord
inline constexpr std::uint32_t IOCTL_ZYN_GET_PARAMETERS = ZynControlCode(21);             // out ParametersRecord
inline constexpr std::uint32_t IOCTL_ZYN_START_TRACKING_WITH_POLICY = ZynControlCode(22); // in NameRecord
inline constexpr std::uint32_t IOCTL_ZYN_RESET_TRACKED_FILES = ZynControlCode(23);        // no input, no output

static_assert(IOCTL_ZYN_LINK_DISK_FILTER == 0xD9170004);
static_assert(IOCTL_ZYN_LINK_FS_FILTER == 0xD9170008);
static_assert(IOCTL_ZYN_FLUSH_CACHE == 0xD917000C);
static_assert(IOCTL_ZYN_QUERY_PAGING_FILES == 0xD9170024);
static_assert(IOCTL_ZYN_START_TRACKING == 0xD917002C);
static_assert(IOCTL_ZYN_STOP_TRACKING == 0xD9170030);
static_assert(IOCTL_ZYN_GET_TRACKED_FILES == 0xD9170040);
static_assert(IOCTL_ZYN_GET_OPEN_FILES == 0xD9170048);
static_assert(IOCTL_ZYN_GET_CACHE_STATE == 0xD917004C);
static_assert(IOCTL_ZYN_GET_STATISTICS == 0xD9170050);
static_assert(IOCTL_ZYN_GET_PARAMETERS == 0xD9170054);
static_assert(IOCTL_ZYN_START_TRACKING_WITH_POLICY == 0xD9170058);
static_assert(IOCTL_ZYN_RESET_TRACKED_FILES == 0xD917005C);

// Names of the control device.
inline constexpr char16_t ZYN_DEVICE_NAME[] = u"\\Device\\ZynCache";
inline constexpr char16_t ZYN_DOS_DEVICE_NAME[] = u"\\DosDevices\\ZynCache";
inline constexpr char16_t ZYN_USER_DEVICE_PATH[] = u"\\\\.\\ZynCache";

// ---------------------------------------------------------------------------------------------
// PolicyByte: the caching policy of a file and of a request
// ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t PolicyWriteBack = 0x01;     // cached; writes complete from the cache
inline constexpr std::uint32_t PolicyWriteThrough = 0x02;  // cached; writes reach the disk first
inline constexpr std::uint32_t PolicyPassThrough = 0x04;   // nothing new enters the cache
inline constexpr std::uint32_t PolicyLevelMask = 0x07;     // bits 0-2: exactly one level
inline constexpr std::uint32_t PolicyStoreRaw = 0x08;      // pages of the file are stored raw
inline constexpr std::uint32_t PolicyEnterWriteMiss = 0x10;       // a whole-page write miss is entered
inline constexpr std::uint32_t PolicyEnterReadPages = 0x20;       // whole pages read from disk are entered
inline constexpr std::uint32_t PolicyLoadOnPartialRead = 0x40;    // a partial read miss loads the page
inline constexpr std::uint32_t PolicyMergeOnPartialWrite = 0x80;  // a partial write miss reads, merges, caches
inline constexpr std::uint32_t PolicyFeatureBits = 0xF0;   // bits 4-7: engine features

// Returns whether a value is a valid PolicyByte: below 256, level exactly 1, 2 or 4.
constexpr bool PolicyIsValid(std::uint32_t policy)
{
    const std::uint32_t level = policy & PolicyLevelMask;
    return policy < 256 && (level == PolicyWriteBack || level == PolicyWriteThrough ||
                            level == PolicyPassThrough);
}

// Policy word flag of a directory-prefix name in the tracked-files buffer.
inline constexpr std::uint16_t TrackedNameDirectoryFlag = 0x1000;

// ---------------------------------------------------------------------------------------------
// Counter64: a 64-bit counter kept as two 32-bit halves
// ---------------------------------------------------------------------------------------------

// Writers add with carry and no lock; readers accept a torn value. Each half is one atomic
// word, so concurrent adds lose no count and a reader never sees half a word.
struct Counter64 {
    std::uint32_t Low;   // low 32 bits
    std::uint32_t High;  // high 32 bits
};
static_assert(sizeof(Counter64) == 8 && alignof(Counter64) == 4);
static_assert(offsetof(Counter64, Low) == 0 && offsetof(Counter64, High) == 4);

// Adds a 32-bit amount to a counter, carrying into the high half; takes no lock.
inline void Counter64Add(Counter64* counter, std::uint32_t amount)
{
    const std::uint32_t before = __atomic_fetch_add(&counter->Low, amount, __ATOMIC_RELAXED);
    if (static_cast<std::uint32_t>(before + amount) < before) {
        __atomic_fetch_add(&counter->High, 1u, __ATOMIC_RELAXED);
    }
}

// Sets a counter to a 64-bit value.
inline void Counter64Set(Counter64* counter, std::uint64_t value)
{
    __atomic_store_n(&counter->Low, static_cast<std::uint32_t>(value), __ATOMIC_RELAXED);
    __atomic_store_n(&counter->High, static_cast<std::uint32_t>(value >> 32), __ATOMIC_RELAXED);
}

// Returns a counter's value as one 64-bit number.
inline std::uint64_t Counter64Get(const Counter64* counter)
{
    return (static_cast<std::uint64_t>(__atomic_load_n(&counter->High, __ATOMIC_RELAXED)) << 32) |
           __atomic_load_n(&counter->Low, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------------
// NameRecord: input of IOCTL_ZYN_STOP_TRACKING and IOCTL_ZYN_START_TRACKING_WITH_POLICY
// ---------------------------------------------------------------------------------------------

// The header is followed directly by the name. The input length must not exceed Length + 8;
// the client sends exactly Length + 8 bytes.
struct NameRecord {
    std::uint32_t Policy;  // a PolicyByte (start tracking with policy), 0 (stop tracking)
    std::uint16_t Length;  // name length in bytes, including the terminating NUL
    char16_t Name[1];      // the UTF-16 name, NUL-terminated; runs on past the record
};
inline constexpr std::uint32_t NameRecordHeaderSize = 6;  // bytes before Name
static_assert(offsetof(NameRecord, Policy) == 0);
static_assert(offsetof(NameRecord, Length) == 4);
static_assert(offsetof(NameRecord, Name) == NameRecordHeaderSize);
static_assert(sizeof(NameRecord) == 8);

// ---------------------------------------------------------------------------------------------
// CacheStateInfo: output of IOCTL_ZYN_GET_CACHE_STATE
// ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t CacheStateSignature = 102;

struct CacheStateInfo {
    std::uint32_t Signature;        // always 102 (0x66)
    std::uint32_t EngineState;      // 0 stopped, 1 starting or stopping, 2 running
    std::uint8_t FsFilterLinked;    // nonzero when the file-system filter is linked
    std::uint8_t DiskFilterLinked;  // nonzero when the disk filter is linked
    std::uint8_t Reserved[2];       // zero
};
static_assert(sizeof(CacheStateInfo) == 12);
static_assert(offsetof(CacheStateInfo, Signature) == 0);
static_assert(offsetof(CacheStateInfo, EngineState) == 4);
static_assert(offsetof(CacheStateInfo, FsFilterLinked) == 8);
static_assert(offsetof(CacheStateInfo, DiskFilterLinked) == 9);
static_assert(offsetof(CacheStateInfo, Reserved) == 10);

// Engine states, as in CacheStateInfo::EngineState.
inline constexpr std::uint32_t EngineStopped = 0;
inline constexpr std::uint32_t EngineStarting = 1;  // also stopping
inline constexpr std::uint32_t EngineRunning = 2;

// ---------------------------------------------------------------------------------------------
// StatisticsRecord: output of IOCTL_ZYN_GET_STATISTICS (472 bytes)
// ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t StatisticsVersion = 22;

// Driver-wide counters and gauges. Each driver component updates its own fields in place;
// (gauge) marks values that also fall, all others only grow. The record is zeroed and its
// version set once at start-up and never reset while the driver runs.
struct StatisticsRecord {
    std::uint32_t StatsVersion;          // 22
    std::int32_t ActiveTags;             // (gauge) tags in states 2, 3 and 4
    std::int32_t DirtyTags;              // (gauge) tags in state 3
    std::int32_t ActiveBlocks;           // (gauge) blocks holding cached data
    std::uint32_t TotalPagesAllocated;   // (gauge) physical pages taken by the page source
    std::uint32_t Reserved20;            // zero
    Counter64 PhysAllocPAE;              // (gauge) bytes taken above 4 GB
    Counter64 PhysAllocNonPAE;           // (gauge) bytes taken below 4 GB
    Counter64 TotalReadIrps;             // reads handed to the engine
    Counter64 TotalWriteIrps;            // writes handed to the engine
    Counter64 CacheableReadIrps;         // reads with a caching policy
    Counter64 CacheableWriteIrps;        // writes with a caching policy
    std::uint32_t OutstandingIoIrps;     // (gauge) engine disk requests in flight
    std::uint32_t OutstandingFlushIrps;  // (gauge) flush requests in flight
    std::uint32_t WaitOnIrpDelay;        // waits for a free request context
    std::uint32_t WaitOnMMGetSystemAddressDelay;  // waits for a system address of an MDL
    Counter64 ReadHitBytes;              // bytes read from the cache
    Counter64 ReadMissBytes;             // bytes read from the disk below
    Counter64 ReadInsertBytes;           // bytes entered into the cache by reads
    Counter64 ReadPartialInsertBytes;    // bytes entered by partial-page reads
    Counter64 WriteInsertBytes;          // bytes entered into the cache by writes
    Counter64 WritePartialInsertBytes;   // bytes entered by partial-page writes
    Counter64 WriteReplaceBytes;         // bytes written over cached pages
    Counter64 WriteMissBytes;            // bytes written that were not cached
    Counter64 FreeBlocks;                // (gauge) free blocks of the chunk pool
    Counter64 TotalBlockAllocations;     // blocks taken from the chunk pool
    Counter64 ChunkGrows;                // chunks added
    Counter64 ChunkShrinks;              // chunks drained
    Counter64 ChunkDeletes;              // chunks freed
    Counter64 FakeChunkGrows;            // grow requests that added nothing
    std::uint32_t TrackedNameBytes;      // (gauge) bytes of tracked-name storage in use
    std::uint32_t CachedFiles;           // (gauge) files open under caching
    std::uint32_t CompressionsByBlocks[8];  // pages stored in 1..8 blocks (raw pages count under 8)
    Counter64 UncacheableWriteBytes;     // bytes written without a caching policy
    Counter64 UncacheableReadBytes;      // bytes read without a caching policy
    std::uint32_t IrpListAllocations;    // request contexts taken from the pool
    std::uint32_t IrpListAllocationFails;  // pool requests that found none free
    std::uint32_t IrpDynamicAllocations;   // extra contexts allocated beyond the pool
    std::int32_t IrpMaxOutstandingAllocations;      // high-water mark of contexts in use
    std::int32_t IrpCurrentOutstandingAllocations;  // (gauge) contexts in use
    std::uint32_t Reserved276;           // zero
    Counter64 Compressions;              // pages compressed
    Counter64 Decompressions;            // pages decompressed
    Counter64 FastCodecCompressions;     // pages stored raw by the fast codec
    Counter64 FastCodecDecompressions;   // raw pages copied out by the fast codec
    std::uint8_t Reserved312[16];        // zero
    Counter64 CompressionOutOfSpace;     // pages that found no blocks to be stored in
    std::uint32_t SlotStateCounts[5];    // (gauges) tags per slot state 0..4
    std::uint32_t HashMisses;            // tag replacements that found nothing to take
    std::uint32_t HashHitsFree;          // tags taken free
    std::uint32_t HashHitsLfu;           // tags taken by least-frequently-used eviction
    std::uint32_t HashHitsLru;           // never counted
    std::uint32_t HashHitsAnythingFree;  // never counted
    std::uint32_t HashHitsAnythingClean; // tags taken by evicting any clean page
    std::uint32_t ProcessorUtilization;  // (gauge) percent
    Counter64 AvailableBytes;            // (gauge) available system memory
    Counter64 CommittedBytes;            // (gauge) committed system memory
    std::uint32_t TrackedFileCreates;    // opens of tracked files
    std::uint32_t UntrackedFileCreates;  // opens of untracked files
    std::uint32_t OpenFileHashSize;      // (gauge) buckets of the open-file table
    std::uint32_t CreateFlagWriteThrough;
    std::uint32_t CreateFlagNonBuffered;
    std::uint32_t CreateFlagDeleteOnClose;
    std::uint32_t CreateFlagTemporary;
    std::uint32_t CreateFlagOpenedById;
    std::uint32_t CreateFlagSequential;
    std::uint32_t CreateFlagRandom;
    std::uint32_t CreateFlagDir;
    std::uint32_t CreateFlagStream;
    std::uint32_t OpenedFileCloses;      // closes of files with an open-file record
    std::uint32_t NonOpenedCloses;       // closes of files without one
    std::uint32_t ReadWriteIrpsTracked;  // requests of tracked files
    std::uint32_t ReadWriteIrpsNotTracked;  // requests of other files
    std::uint8_t Reserved464[8];         // zero
};

#define ZYN_PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #field)
static_assert(sizeof(StatisticsRecord) == 472);
static_assert(alignof(StatisticsRecord) == 4);
ZYN_PIN(StatisticsRecord, StatsVersion, 0);
ZYN_PIN(StatisticsRecord, ActiveTags, 4);
ZYN_PIN(StatisticsRecord, DirtyTags, 8);
ZYN_PIN(StatisticsRecord, ActiveBlocks, 12);
ZYN_PIN(StatisticsRecord, TotalPagesAllocated, 16);
ZYN_PIN(StatisticsRecord, Reserved20, 20);
ZYN_PIN(StatisticsRecord, PhysAllocPAE, 24);
ZYN_PIN(StatisticsRecord, PhysAllocNonPAE, 32);
ZYN_PIN(StatisticsRecord, TotalReadIrps, 40);
ZYN_PIN(StatisticsRecord, TotalWriteIrps, 48);
ZYN_PIN(StatisticsRecord, CacheableReadIrps, 56);
ZYN_PIN(StatisticsRecord, CacheableWriteIrps, 64);
ZYN_PIN(StatisticsRecord, OutstandingIoIrps, 72);
ZYN_PIN(StatisticsRecord, OutstandingFlushIrps, 76);
ZYN_PIN(StatisticsRecord, WaitOnIrpDelay, 80);
ZYN_PIN(StatisticsRecord, WaitOnMMGetSystemAddressDelay, 84);
ZYN_PIN(StatisticsRecord, ReadHitBytes, 88);
ZYN_PIN(StatisticsRecord, ReadMissBytes, 96);
ZYN_PIN(StatisticsRecord, ReadInsertBytes, 104);
ZYN_PIN(StatisticsRecord, ReadPartialInsertBytes, 112);
ZYN_PIN(StatisticsRecord, WriteInsertBytes, 120);
ZYN_PIN(StatisticsRecord, WritePartialInsertBytes, 128);
ZYN_PIN(StatisticsRecord, WriteReplaceBytes, 136);
ZYN_PIN(StatisticsRecord, WriteMissBytes, 144);
ZYN_PIN(StatisticsRecord, FreeBlocks, 152);
ZYN_PIN(StatisticsRecord, TotalBlockAllocations, 160);
ZYN_PIN(StatisticsRecord, ChunkGrows, 168);
ZYN_PIN(StatisticsRecord, ChunkShrinks, 176);
ZYN_PIN(StatisticsRecord, ChunkDeletes, 184);
ZYN_PIN(StatisticsRecord, FakeChunkGrows, 192);
ZYN_PIN(StatisticsRecord, TrackedNameBytes, 200);
ZYN_PIN(StatisticsRecord, CachedFiles, 204);
ZYN_PIN(StatisticsRecord, CompressionsByBlocks, 208);
ZYN_PIN(StatisticsRecord, UncacheableWriteBytes, 240);
ZYN_PIN(StatisticsRecord, UncacheableReadBytes, 248);
ZYN_PIN(StatisticsRecord, IrpListAllocations, 256);
ZYN_PIN(StatisticsRecord, IrpListAllocationFails, 260);
ZYN_PIN(StatisticsRecord, IrpDynamicAllocations, 264);
ZYN_PIN(StatisticsRecord, IrpMaxOutstandingAllocations, 268);
ZYN_PIN(StatisticsRecord, IrpCurrentOutstandingAllocations, 272);
ZYN_PIN(StatisticsRecord, Reserved276, 276);
ZYN_PIN(StatisticsRecord, Compressions, 280);
ZYN_PIN(StatisticsRecord, Decompressions, 288);
ZYN_PIN(StatisticsRecord, FastCodecCompressions, 296);
ZYN_PIN(StatisticsRecord, FastCodecDecompressions, 304);
ZYN_PIN(StatisticsRecord, Reserved312, 312);
ZYN_PIN(StatisticsRecord, CompressionOutOfSpace, 328);
ZYN_PIN(StatisticsRecord, SlotStateCounts, 336);
ZYN_PIN(StatisticsRecord, HashMisses, 356);
ZYN_PIN(StatisticsRecord, HashHitsFree, 360);
ZYN_PIN(StatisticsRecord, HashHitsLfu, 364);
ZYN_PIN(StatisticsRecord, HashHitsLru, 368);
ZYN_PIN(StatisticsRecord, HashHitsAnythingFree, 372);
ZYN_PIN(StatisticsRecord, HashHitsAnythingClean, 376);
ZYN_PIN(StatisticsRecord, ProcessorUtilization, 380);
ZYN_PIN(StatisticsRecord, AvailableBytes, 384);
ZYN_PIN(StatisticsRecord, CommittedBytes, 392);
ZYN_PIN(StatisticsRecord, TrackedFileCreates, 400);
ZYN_PIN(StatisticsRecord, UntrackedFileCreates, 404);
ZYN_PIN(StatisticsRecord, OpenFileHashSize, 408);
ZYN_PIN(StatisticsRecord, CreateFlagWriteThrough, 412);
ZYN_PIN(StatisticsRecord, CreateFlagNonBuffered, 416);
ZYN_PIN(StatisticsRecord, CreateFlagDeleteOnClose, 420);
ZYN_PIN(StatisticsRecord, CreateFlagTemporary, 424);
ZYN_PIN(StatisticsRecord, CreateFlagOpenedById, 428);
ZYN_PIN(StatisticsRecord, CreateFlagSequential, 432);
ZYN_PIN(StatisticsRecord, CreateFlagRandom, 436);
ZYN_PIN(StatisticsRecord, CreateFlagDir, 440);
ZYN_PIN(StatisticsRecord, CreateFlagStream, 444);
ZYN_PIN(StatisticsRecord, OpenedFileCloses, 448);
ZYN_PIN(StatisticsRecord, NonOpenedCloses, 452);
ZYN_PIN(StatisticsRecord, ReadWriteIrpsTracked, 456);
ZYN_PIN(StatisticsRecord, ReadWriteIrpsNotTracked, 460);
ZYN_PIN(StatisticsRecord, Reserved464, 464);

// ---------------------------------------------------------------------------------------------
// ParametersRecord: output of IOCTL_ZYN_GET_PARAMETERS (200 bytes)
// ---------------------------------------------------------------------------------------------

inline constexpr std::uint32_t ParametersVersionCurrent = 15;

// The driver's tuning values, filled from the registry at start-up; every driver component
// reads its settings from here. Fields 116 to 132 are set by the cache object's creation and
// 168 to 199 by the physical page source.
struct ParametersRecord {
    std::uint32_t ParametersVersion;     // 15
    std::uint32_t Reserved4;             // zero
    std::uint32_t FastCodec;             // nonzero: pages stored raw, never compressed
    std::uint32_t PageMapper;            // page-mapping method of the page source (2 FastMap)
    std::uint32_t PolicyPagefile;        // PolicyByte of paging files
    std::uint32_t PolicyDynamic;         // PolicyByte of files opened but not tracked
    std::uint32_t PolicyUntracked;       // PolicyByte of files whose name cannot be read
    std::uint32_t PolicyNoIntermediateBufferingFlag;  // merged for unbuffered opens
    std::uint32_t PolicyWritethroughFlag;             // merged for write-through file objects
    std::uint32_t PolicyGlobal;          // merged into every file's policy
    std::uint32_t PolicyKord;            // policy of names added by plain start tracking
    std::uint32_t Reserved44;            // zero
    std::uint32_t Reserved48;            // zero
    std::uint32_t DMThreadInterval;      // ms between data-management passes
    std::uint32_t FlushThreadInterval;   // ms between flush passes
    std::uint32_t FlushMonitorInterval;  // ms between flush-monitor passes
    std::uint32_t FlushLookAhead;        // flush look-ahead, ms
    std::uint32_t EstimatedCompressionRatio;  // pages of data per page of cache memory
    std::uint32_t EnableEventLogging;    // 0 none, 1 events, above 1 also verbose texts
    std::uint32_t MaxHashSize;           // ceiling of the loader's HashSize
    std::uint32_t PageTrimGoal;          // slots evicted per data-management pass
    std::uint32_t IgnoreFlush;           // always 1
    std::uint32_t TrackedFileDatabaseSizeKB;  // name storage limit of the tracked-file database
    std::uint32_t PhysicalMemoryMB;      // installed memory, MB
    std::uint32_t OsMajorVersion;
    std::uint32_t OsMinorVersion;
    std::uint32_t OsBuildNumber;
    std::uint32_t OsIsServer;            // nonzero on a server product
    std::uint32_t OsCheckedBuild;        // nonzero on a checked kernel
    std::uint32_t HashSize;              // bins of the block index
    std::uint32_t ScanPages;             // bins visited by one trim sweep
    std::uint32_t LockWid;               // number of bin locks
    std::uint32_t HashEntriesPerLock;    // bins per bin lock
    std::uint32_t HashSizeReserve;       // HashSize / 48 + 1536; read by nobody
    std::uint32_t MaxCacheSizePages;     // cache memory in 4096-byte pages
    std::uint32_t MaxNumChunks;          // most chunks the pool may hold
    std::uint32_t MinFreeChunks;         // chunks (chunk pool)
    std::uint32_t MaxFreeChunks;         // chunks (chunk pool)
    std::uint32_t BlocksPerChunk;        // 512-byte blocks per chunk, after scaling
    std::uint32_t MaxPAEMemMB;           // MB of memory above 4 GB to reserve
    std::uint32_t EnforceExactMatch;     // nonzero: tracked names match exactly
    std::uint32_t Reserved164;           // zero
    Counter64 LowRangeBase;              // physical base of the range below 4 GB
    Counter64 LowRangeBytes;             // its length
    Counter64 HighRangeBase;             // physical base of the range above 4 GB
    Counter64 HighRangeBytes;            // its length
};

static_assert(sizeof(ParametersRecord) == 200);
static_assert(alignof(ParametersRecord) == 4);
ZYN_PIN(ParametersRecord, ParametersVersion, 0);
ZYN_PIN(ParametersRecord, Reserved4, 4);
ZYN_PIN(ParametersRecord, FastCodec, 8);
ZYN_PIN(ParametersRecord, PageMapper, 12);
ZYN_PIN(ParametersRecord, PolicyPagefile, 16);
ZYN_PIN(ParametersRecord, PolicyDynamic, 20);
ZYN_PIN(ParametersRecord, PolicyUntracked, 24);
ZYN_PIN(ParametersRecord, PolicyNoIntermediateBufferingFlag, 28);
ZYN_PIN(ParametersRecord, PolicyWritethroughFlag, 32);
ZYN_PIN(ParametersRecord, PolicyGlobal, 36);
ZYN_PIN(ParametersRecord, PolicyKord, 40);
ZYN_PIN(ParametersRecord, Reserved44, 44);
ZYN_PIN(ParametersRecord, Reserved48, 48);
ZYN_PIN(ParametersRecord, DMThreadInterval, 52);
ZYN_PIN(ParametersRecord, FlushThreadInterval, 56);
ZYN_PIN(ParametersRecord, FlushMonitorInterval, 60);
ZYN_PIN(ParametersRecord, FlushLookAhead, 64);
ZYN_PIN(ParametersRecord, EstimatedCompressionRatio, 68);
ZYN_PIN(ParametersRecord, EnableEventLogging, 72);
ZYN_PIN(ParametersRecord, MaxHashSize, 76);
ZYN_PIN(ParametersRecord, PageTrimGoal, 80);
ZYN_PIN(ParametersRecord, IgnoreFlush, 84);
ZYN_PIN(ParametersRecord, TrackedFileDatabaseSizeKB, 88);
ZYN_PIN(ParametersRecord, PhysicalMemoryMB, 92);
ZYN_PIN(ParametersRecord, OsMajorVersion, 96);
ZYN_PIN(ParametersRecord, OsMinorVersion, 100);
ZYN_PIN(ParametersRecord, OsBuildNumber, 104);
ZYN_PIN(ParametersRecord, OsIsServer, 108);
ZYN_PIN(ParametersRecord, OsCheckedBuild, 112);
ZYN_PIN(ParametersRecord, HashSize, 116);
ZYN_PIN(ParametersRecord, ScanPages, 120);
ZYN_PIN(ParametersRecord, LockWid, 124);
ZYN_PIN(ParametersRecord, HashEntriesPerLock, 128);
ZYN_PIN(ParametersRecord, HashSizeReserve, 132);
ZYN_PIN(ParametersRecord, MaxCacheSizePages, 136);
ZYN_PIN(ParametersRecord, MaxNumChunks, 140);
ZYN_PIN(ParametersRecord, MinFreeChunks, 144);
ZYN_PIN(ParametersRecord, MaxFreeChunks, 148);
ZYN_PIN(ParametersRecord, BlocksPerChunk, 152);
ZYN_PIN(ParametersRecord, MaxPAEMemMB, 156);
ZYN_PIN(ParametersRecord, EnforceExactMatch, 160);
ZYN_PIN(ParametersRecord, Reserved164, 164);
ZYN_PIN(ParametersRecord, LowRangeBase, 168);
ZYN_PIN(ParametersRecord, LowRangeBytes, 176);
ZYN_PIN(ParametersRecord, HighRangeBase, 184);
ZYN_PIN(ParametersRecord, HighRangeBytes, 192);
#undef ZYN_PIN

// ---------------------------------------------------------------------------------------------
// Open-file list entry header (IOCTL_ZYN_GET_OPEN_FILES)
// ---------------------------------------------------------------------------------------------

// Each entry is this header followed directly by NameBytes bytes of UTF-16 name ending in a
// NUL; the next entry follows the name.
struct OpenFileEntryHeader {
    std::uint32_t EntryNumber;  // from 0
    std::uint32_t BucketIndex;  // open-file bucket holding the record
    std::uint32_t Policy;       // effective PolicyByte
    std::uint32_t OpenCount;    // opens not yet closed
    std::uint32_t Key;          // the stream context
    std::uint32_t NameBytes;    // bytes of name that follow, including the NUL
};
static_assert(sizeof(OpenFileEntryHeader) == 24);
static_assert(offsetof(OpenFileEntryHeader, EntryNumber) == 0);
static_assert(offsetof(OpenFileEntryHeader, BucketIndex) == 4);
static_assert(offsetof(OpenFileEntryHeader, Policy) == 8);
static_assert(offsetof(OpenFileEntryHeader, OpenCount) == 12);
static_assert(offsetof(OpenFileEntryHeader, Key) == 16);
static_assert(offsetof(OpenFileEntryHeader, NameBytes) == 20);
