// Every pool tag of the driver, named once here.
#pragma once

#include "km/pool.h"

// Cache engine
inline constexpr ULONG TAG_BLOCK_CACHE = PoolTag("kzAC");      // the BlockCache object
inline constexpr ULONG TAG_BIN_TABLE = PoolTag("kzTH");        // bins of tags and their locks
inline constexpr ULONG TAG_IRP_LIST = PoolTag("kzCI");         // the IrpList of lower-device requests
inline constexpr ULONG TAG_IRP_CONTEXT = PoolTag("kzRI");      // preallocated IrpContexts
inline constexpr ULONG TAG_IRP_CONTEXT_EXTRA = PoolTag("kzR ");// extra IrpContexts
inline constexpr ULONG TAG_IRP_BUFFER = PoolTag("kzBI");       // a context's own 4096-byte buffer
inline constexpr ULONG TAG_IRP_BUFFER_EXTRA = PoolTag("kzB ");  // the buffer of an extra context
inline constexpr ULONG TAG_BACKGROUND = PoolTag("kzGB");       // BackgroundThreads and their flush context
inline constexpr ULONG TAG_LOCK_COUNTERS = PoolTag("kzLC");    // per-lock records laid 64 bytes apart
inline constexpr ULONG TAG_BIN_MASK = PoolTag("mbBC");         // the dirty-bin bit mask

// Cache memory
inline constexpr ULONG TAG_CHUNK_POOL = PoolTag("kzBB");       // the ChunkPool
inline constexpr ULONG TAG_FREE_LISTS = PoolTag("kzLF");       // per-processor free lists
inline constexpr ULONG TAG_CHUNK = PoolTag("kzKC");            // a Chunk record
inline constexpr ULONG TAG_DESCRIPTORS = PoolTag("kzLB");      // a chunk's BlockDescriptor array
inline constexpr ULONG TAG_PAGE_SOURCE = PoolTag("kzAP");      // the PhysPageSource
inline constexpr ULONG TAG_MAP_CACHES = PoolTag("kzCM");       // per-processor one-entry map caches
inline constexpr ULONG TAG_FASTMAP = PoolTag("kzMF");          // a FastMap header
inline constexpr ULONG TAG_FASTMAP_WINDOWS = PoolTag("kzAM");  // a FastMap's window pages
inline constexpr ULONG TAG_CODEC = PoolTag("kzEC");            // the PageCodec
inline constexpr ULONG TAG_CODEC_WORK = PoolTag("kzZL");       // per-processor codec work areas
inline constexpr ULONG TAG_CODEC_OUTPUT = PoolTag("kzBC");     // 8192-byte compression output buffer
inline constexpr ULONG TAG_CODEC_PAGE = PoolTag("kzBD");       // 4096-byte page buffer
inline constexpr ULONG TAG_CODEC_DICTIONARY = PoolTag("kzMW"); // compressor dictionary
inline constexpr ULONG TAG_WORKER = PoolTag("kzHT");           // a Worker
inline constexpr ULONG TAG_WORKER_EVENT = PoolTag("kzEK");     // a Worker's wake event
inline constexpr ULONG TAG_LOAD_SAMPLE = PoolTag("kzPU");      // per-processor times of one load sample

// Driver frame
inline constexpr ULONG TAG_DISK_TABLE = PoolTag("kzID");       // the DiskTable

// Tracked files
inline constexpr ULONG TAG_TRACKED_DB = PoolTag("kzFT");       // the tracked-file database root
inline constexpr ULONG TAG_TRACKED_FILE = PoolTag("kzTF");     // tracked-file records
inline constexpr ULONG TAG_TRACKED_NAME = PoolTag("kzBF");     // a name in its own block
inline constexpr ULONG TAG_NAME_QUERY = PoolTag("kzNF");       // a file-name query buffer
