// Registry parameters: the tuning values read once at start-up into ZynParameters.
//
// Every value is a REG_DWORD under ZYN_PARAMETERS_KEY. A value that is absent, or stored with
// another type, takes its default. Bad values are replaced and each replacement is reported in
// the event log; only a failed memory query and a machine below 2016 MB stop start-up. Nothing
// re-reads the key while the driver runs. Called at PASSIVE_LEVEL, during start-up only.
#pragma once

#include "km/kernel.h"

// The driver's parameter key (absolute), which also holds CacheIsRunning.
inline constexpr WCHAR ZYN_PARAMETERS_KEY[] = u"\\Registry\\Machine\\Software\\Vantrel Software\\ZYN";

// Least installed memory the driver starts on, and the figure its event names.
inline constexpr ULONG ZYN_MINIMUM_MEMORY_MB = 2016;
inline constexpr ULONG ZYN_REQUIRED_MEMORY_MB = 2048;
// Largest cache the driver sizes for, MB.
inline constexpr ULONG ZYN_CACHE_CEILING_MB = 8192;

// Reads, checks and derives every parameter into ZynParameters (whose version fields are kept);
// raises 0xC0070056 when the installed memory cannot be found and STATUS_INSUFFICIENT_RESOURCES
// when it is below 2016 MB.
VOID ReadRegistryParameters(VOID);

// Stores the operating system's version, server and checked-build flags in ZynParameters.
VOID RecordOsVersion(VOID);

// Answers the chunks a cache of cachePages may hold: (cachePages / blocksPerChunk) x 8, dividing
// first; a cache smaller than that rounding (below eight chunks) holds cachePages x 8 /
// blocksPerChunk chunks, so the smallest cache of one chunk is never left with none.
ULONG ZynMaxNumChunks(ULONG cachePages, ULONG blocksPerChunk);

// Reads CacheIsRunning from the parameter key; 0 when absent.
ULONG ReadCacheIsRunning(VOID);

// Writes CacheIsRunning (REG_DWORD) under the parameter key; a failed write is returned, and
// callers may ignore it.
NTSTATUS WriteCacheIsRunning(ULONG value);
