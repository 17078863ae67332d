// Registry parameters.
#include "frame/parameters.h"

#include "frame/events.h"
#include "frame/globals.h"

namespace {

// One parameter value: its registry name (ASCII, also the name events give) and where it goes.
struct ParameterValue {
    const char* Name;
    // Field points either into ZynParameters or at one of the caller's locals, so
    // InstalledMemoryMB and MaxCacheSizeMB never reach the record.
    PULONG Field;
    ULONG Default;
    BOOLEAN HasDefault;  // FALSE: absence is remembered instead (Present)
    BOOLEAN* Present;    // receives whether the value was found as a REG_DWORD; may be null
};

// Answers the UTF-16 form of an ASCII value name in buffer.
PCWSTR WideName(const char* name, WCHAR (&buffer)[64])
{
    // At most 63 characters are copied so the terminator always fits; a longer name would be
    // queried cut short. Widening each char to WCHAR is exact only for ASCII.
    ULONG i = 0;
    for (; name[i] != '\0' && i + 1 < 64; i++) {
        buffer[i] = static_cast<WCHAR>(name[i]);
    }
    buffer[i] = u'\0';
    return buffer;
}

// One direct query of a REG_DWORD under the parameter key. A value that is absent or of another
// type takes the default, when one is given; without one the query fails and *value is unchanged.
NTSTATUS QueryDword(PCWSTR name, PULONG value, const ULONG* defaultValue)
{
    // The second entry stays zeroed and ends the table, so each call queries exactly one value.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // DefaultData takes a non-const pointer, so the default is copied into a local that lives for
    // the whole query.
    ULONG defaultData = defaultValue != nullptr ? *defaultValue : 0;

    // DIRECT writes the data straight into the ULONG at EntryContext; the type check with
    // REG_DWORD in the shifted bits keeps data of another type out of that 4-byte field.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK |
                     (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = value;
    if (defaultValue != nullptr) {
        table[0].DefaultType = REG_DWORD;
        table[0].DefaultData = &defaultData;
        table[0].DefaultLength = sizeof(defaultData);
    } else {
        table[0].DefaultType = REG_NONE;
    }
    // The key is given as a full absolute path; there is no query routine, so no context or
    // environment is passed.
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ZYN_PARAMETERS_KEY, table, nullptr, nullptr);
}

// Reads one value into its field; a failed query leaves the default in place.
void ReadValue(const ParameterValue& entry)
{
    WCHAR buffer[64];
    PCWSTR name = WideName(entry.Name, buffer);
    // Starting from the default leaves a defined value even when the query writes nothing.
    ULONG value = entry.Default;
    NTSTATUS status = QueryDword(name, &value, entry.HasDefault ? &entry.Default : nullptr);

    // Any failure restores Default, also for entries without one, whose Default is 0 in the table
    // below.
    if (!NT_SUCCESS(status)) {
        value = entry.Default;
    }
    *entry.Field = value;
    if (entry.Present != nullptr) {
        *entry.Present = NT_SUCCESS(status) ? TRUE : FALSE;
    }
}

// Replaces an invalid PolicyByte, reporting it with bounds 0 and 255.
void CheckPolicy(const char* name, PULONG policy, ULONG replacement)
{
    if (!PolicyIsValid(*policy)) {
        ReportCoercion(static_cast<NTSTATUS>(ZYN_MSG_COERCED_DEFAULT), name, *policy, 0, 255, replacement);
        *policy = replacement;
    }
}

// Replaces a value outside lower..upper, reporting it.
void CheckRange(const char* name, PULONG value, ULONG lower, ULONG upper, ULONG replacement)
{
    if (*value < lower || *value > upper) {
        ReportCoercion(static_cast<NTSTATUS>(ZYN_MSG_COERCED_DEFAULT), name, *value, lower, upper, replacement);
        *value = replacement;
    }
}

// Reads the 25 values in their order; PolicyKord is checked as soon as it is read.
void ReadAllValues(PULONG installedMemoryMB, BOOLEAN* installedMemoryPresent, PULONG maxCacheSizeMB,
                   BOOLEAN* maxCacheSizePresent)
{
    ParametersRecord& p = ZynParameters;
    // The table order is the query order; InstalledMemoryMB and MaxCacheSizeMB have no default, so
    // their absence is recorded in the caller's flags.
    const ParameterValue values[] = {
        {"BlocksPerChunk", &p.BlocksPerChunk, 8192, TRUE, nullptr},
        {"EnableEventLogging", &p.EnableEventLogging, 1, TRUE, nullptr},
        {"EnforceExactMatch", &p.EnforceExactMatch, 1, TRUE, nullptr},
        {"InstalledMemoryMB", installedMemoryMB, 0, FALSE, installedMemoryPresent},
        {"MaxCacheSizeMB", maxCacheSizeMB, 0, FALSE, maxCacheSizePresent},
        {"MaxFreeChunks", &p.MaxFreeChunks, 128, TRUE, nullptr},
        {"MaxHashSize", &p.MaxHashSize, 524288, TRUE, nullptr},
        {"MinFreeChunks", &p.MinFreeChunks, 16, TRUE, nullptr},
        {"PageTrimGoal", &p.PageTrimGoal, 128, TRUE, nullptr},
        {"PolicyKord", &p.PolicyKord, 242, TRUE, nullptr},
        {"TrackedFileDatabaseSizeKB", &p.TrackedFileDatabaseSizeKB, 512, TRUE, nullptr},
        {"DMThreadInterval", &p.DMThreadInterval, 2000, TRUE, nullptr},
        {"FlushThreadInterval", &p.FlushThreadInterval, 200, TRUE, nullptr},
        {"FlushMonitorInterval", &p.FlushMonitorInterval, 250, TRUE, nullptr},
        {"FlushLookAhead", &p.FlushLookAhead, 10000, TRUE, nullptr},
        {"MaxPAEMemMB", &p.MaxPAEMemMB, 8192, TRUE, nullptr},
        {"FastCodec", &p.FastCodec, 0, TRUE, nullptr},
        {"IgnoreFlush", &p.IgnoreFlush, 0, TRUE, nullptr},
        {"PolicyDynamic", &p.PolicyDynamic, 4, TRUE, nullptr},
        {"PolicyPagefile", &p.PolicyPagefile, 4, TRUE, nullptr},
        {"PolicyUntracked", &p.PolicyUntracked, 4, TRUE, nullptr},
        {"PolicyGlobal", &p.PolicyGlobal, 241, TRUE, nullptr},
        {"PolicyNoIntermediateBufferingFlag", &p.PolicyNoIntermediateBufferingFlag, 241, TRUE, nullptr},
        {"PolicyWritethroughFlag", &p.PolicyWritethroughFlag, 242, TRUE, nullptr},
        {"EstimatedCompressionRatio", &p.EstimatedCompressionRatio, 2, TRUE, nullptr},
    };
    static_assert(sizeof(values) / sizeof(values[0]) == 25);

    for (const ParameterValue& entry : values) {
        ReadValue(entry);
        // Matched by field address: only PolicyKord is checked here, and it falls back to its own
        // default 242, while the other policies are checked later and fall back to pass-through.
        if (entry.Field == &p.PolicyKord) {
            CheckPolicy("PolicyKord", &p.PolicyKord, 242);
        }
    }
}

// Checks the policies and the chunk counts (in that order), and fixes IgnoreFlush.
void CheckPoliciesAndChunks(VOID)
{
    ParametersRecord& p = ZynParameters;

    // A zero size is replaced with 512 silently, with no event, unlike the checks below.
    if (p.TrackedFileDatabaseSizeKB == 0) {
        p.TrackedFileDatabaseSizeKB = 512;
    }
    // Every bad policy becomes pass-through, whatever its own default.
    CheckPolicy("PolicyPagefile", &p.PolicyPagefile, PolicyPassThrough);
    CheckPolicy("PolicyDynamic", &p.PolicyDynamic, PolicyPassThrough);
    CheckPolicy("PolicyUntracked", &p.PolicyUntracked, PolicyPassThrough);
    CheckPolicy("PolicyNoIntermediateBufferingFlag", &p.PolicyNoIntermediateBufferingFlag, PolicyPassThrough);
    CheckPolicy("PolicyWritethroughFlag", &p.PolicyWritethroughFlag, PolicyPassThrough);
    CheckPolicy("PolicyGlobal", &p.PolicyGlobal, PolicyPassThrough);

    // Bounds are inclusive: 16384 passes, 16385 becomes 8192. The check runs before SizeCache
    // multiplies the value, so on large machines it ends above 16384.
    CheckRange("BlocksPerChunk", &p.BlocksPerChunk, 512, 16384, 8192);
    CheckRange("MinFreeChunks", &p.MinFreeChunks, 3, 100, 16);
    // MinFreeChunks is checked first because it sets these bounds: with 16, MaxFreeChunks must lie
    // in 17..116, otherwise it becomes 21.
    CheckRange("MaxFreeChunks", &p.MaxFreeChunks, p.MinFreeChunks + 1, p.MinFreeChunks + 100, p.MinFreeChunks + 5);

    // IgnoreFlush ends as 1 whatever the registry held.
    p.IgnoreFlush = 1;
}

// Answers the installed memory in MB; raises 0xC0070056 when the system cannot tell.
ULONG QueryInstalledMemoryMB(VOID)
{
    SYSTEM_BASIC_INFORMATION info = {};
    NTSTATUS status = ZwQuerySystemInformation(SystemBasicInformation, &info, sizeof(info), nullptr);

    // On failure the event names 0 MB and the raise uses the message code itself as its status;
    // ExRaiseStatus does not return, so the division is skipped.
    if (!NT_SUCCESS(status)) {
        ReportEvent(static_cast<NTSTATUS>(ZYN_MSG_INSUFFICIENT_RAM), 0, "%u\n%u", 0u, ZYN_REQUIRED_MEMORY_MB);
        ExRaiseStatus(static_cast<NTSTATUS>(ZYN_MSG_INSUFFICIENT_RAM));
    }
    // The code treats 256 pages as one MB and drops any remainder: 4194304 pages give 16384 MB.
    return info.NumberOfPhysicalPages / 256;
}

// Sizes the cache from the installed memory; raises STATUS_INSUFFICIENT_RESOURCES below 2016 MB.
void SizeCache(ULONG installedMB, ULONG installedMemoryMB, BOOLEAN installedMemoryPresent, ULONG maxCacheSizeMB,
               BOOLEAN maxCacheSizePresent)
{
    ParametersRecord& p = ZynParameters;
    ULONG chunkMB;
    ULONG ceiling;

    // Above 4096 MB the chunk grows eightfold, after its range check: 8192 blocks become 65536.
    if (installedMB > 4096) {
        p.BlocksPerChunk *= 8;
    }
    // Blocks count as 512 bytes and the product is taken in 64 bits: 8192 blocks give 4 MB, 65536
    // give 32 MB, 512 give 0.
    chunkMB = static_cast<ULONG>(static_cast<ULONGLONG>(p.BlocksPerChunk) * 512 / 1048576);
    // The ceiling is four fifths of installed memory, at most 8192 MB: 3072 MB gives 2457, and
    // 16384 MB gives 13107, which is capped to 8192.
    ceiling = installedMB * 4 / 5;
    if (ceiling > ZYN_CACHE_CEILING_MB) {
        ceiling = ZYN_CACHE_CEILING_MB;
    }
    // An absent MaxCacheSizeMB takes the ceiling, so it lands in the in-range branch below and
    // raises no memory-changed event.
    if (!maxCacheSizePresent) {
        maxCacheSizeMB = ceiling;
    }

    // This check runs after the figures are computed but before any is stored, so a raise leaves
    // MaxCacheSizePages and MaxNumChunks unset; the event quotes 2048 although the limit is 2016.
    if (installedMB < ZYN_MINIMUM_MEMORY_MB) {
        ReportEvent(static_cast<NTSTATUS>(ZYN_MSG_INSUFFICIENT_RAM), 0, "%u\n%u", installedMB, ZYN_REQUIRED_MEMORY_MB);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }

    // Below one chunk the size is raised to one chunk; above the ceiling it is lowered to the
    // ceiling; both reports give the range chunkMB to ceiling.
    if (maxCacheSizeMB < chunkMB) {
        ReportCoercion(static_cast<NTSTATUS>(ZYN_MSG_COERCED_MINIMUM), "MaxCacheSizeMB", maxCacheSizeMB, chunkMB,
                       ceiling, chunkMB);
        p.MaxCacheSizePages = chunkMB * 256;
    } else if (maxCacheSizeMB > ceiling) {
        ReportCoercion(static_cast<NTSTATUS>(ZYN_MSG_COERCED_MAXIMUM), "MaxCacheSizeMB", maxCacheSizeMB, chunkMB,
                       ceiling, ceiling);
        p.MaxCacheSizePages = ceiling * 256;
    } else {
        p.MaxCacheSizePages = maxCacheSizeMB * 256;
        // The event fires only for an explicit, in-range MaxCacheSizeMB whose stored
        // InstalledMemoryMB is absent or differs from the current figure; an absent figure is
        // reported as 0.
        if (maxCacheSizePresent && (!installedMemoryPresent || installedMemoryMB != installedMB)) {
            ReportEvent(static_cast<NTSTATUS>(ZYN_MSG_MEMORY_CHANGED), 0, "%u\n%u\n%u",
                        installedMemoryPresent ? installedMemoryMB : 0u, installedMB, maxCacheSizeMB);
        }
    }
    // Traced for 16384 MB with no registry size: 8192 MB gives 2097152 pages, and with 65536
    // blocks per chunk that is (2097152 / 65536) x 8 = 256 chunks.
    p.MaxNumChunks = ZynMaxNumChunks(p.MaxCacheSizePages, p.BlocksPerChunk);
}

// Checks the thread intervals and the compression ratio, then derives the loader's HashSize.
void CheckIntervalsAndHash(VOID)
{
    ParametersRecord& p = ZynParameters;

    // Must run after SizeCache, because the hash size below uses MaxCacheSizePages.
    CheckRange("PageTrimGoal", &p.PageTrimGoal, 128, 256, 128);
    CheckRange("DMThreadInterval", &p.DMThreadInterval, 1000, 120000, 2000);
    CheckRange("FlushThreadInterval", &p.FlushThreadInterval, 200, 5000, 200);
    CheckRange("FlushMonitorInterval", &p.FlushMonitorInterval, 200, 5000, 250);
    CheckRange("FlushLookAhead", &p.FlushLookAhead, 10000, 600000, 10000);
    CheckRange("EstimatedCompressionRatio", &p.EstimatedCompressionRatio, 2, 8, 2);

    // One hash entry per eight pages, scaled by the ratio: 2097152 pages at ratio 2 give 524288,
    // the default MaxHashSize; ratio 3 would give 786432, which is capped to MaxHashSize.
    p.HashSize = (p.MaxCacheSizePages / 8) * p.EstimatedCompressionRatio;
    if (p.HashSize > p.MaxHashSize) {
        p.HashSize = p.MaxHashSize;
    }
}

}  // namespace

VOID ReadRegistryParameters(VOID)
{
    ULONG installedMemoryMB = 0;
    BOOLEAN installedMemoryPresent = FALSE;
    ULONG maxCacheSizeMB = 0;
    BOOLEAN maxCacheSizePresent = FALSE;
    ULONG installedMB;

    // Values are read and checked before the memory query because SizeCache needs the
    // range-checked BlocksPerChunk and MinFreeChunks; the two memory values travel only through
    // these locals.
    ReadAllValues(&installedMemoryMB, &installedMemoryPresent, &maxCacheSizeMB, &maxCacheSizePresent);
    CheckPoliciesAndChunks();

    installedMB = QueryInstalledMemoryMB();
    // PhysicalMemoryMB is stored before SizeCache can raise, so it holds the figure even when
    // start-up fails for too little memory.
    ZynParameters.PhysicalMemoryMB = installedMB;

    SizeCache(installedMB, installedMemoryMB, installedMemoryPresent, maxCacheSizeMB, maxCacheSizePresent);
    CheckIntervalsAndHash();
}

VOID RecordOsVersion(VOID)
{
    ULONG major = 0;
    ULONG minor = 0;
    ULONG build = 0;
    RTL_OSVERSIONINFOEXW version = {};
    // PsGetVersion answers TRUE on a checked build and returns the version numbers through the
    // three outputs; the service-pack string is not requested.
    BOOLEAN checked = PsGetVersion(&major, &minor, &build, nullptr);

    ZynParameters.OsMajorVersion = major;
    ZynParameters.OsMinorVersion = minor;
    ZynParameters.OsBuildNumber = build;
    ZynParameters.OsCheckedBuild = checked ? 1 : 0;

    // RtlGetVersion uses the size field to tell which structure it received, and only the EX form
    // carries wProductType; a failed call counts as not a server.
    version.dwOSVersionInfoSize = sizeof(version);
    ZynParameters.OsIsServer =
        (NT_SUCCESS(RtlGetVersion(&version)) && version.wProductType != VER_NT_WORKSTATION) ? 1 : 0;
}

ULONG ZynMaxNumChunks(ULONG cachePages, ULONG blocksPerChunk)
{
    // Dividing first keeps the product within 32 bits: 2097152 pages at 65536 blocks give 32 x 8 =
    // 256.
    ULONG chunks = (cachePages / blocksPerChunk) * 8;

    // Reached only when cachePages is below blocksPerChunk; the 64-bit product cannot overflow:
    // 16384 pages at 65536 blocks give 2.
    if (chunks == 0) {
        chunks = static_cast<ULONG>(static_cast<ULONGLONG>(cachePages) * 8 / blocksPerChunk);
    }
    return chunks;
}

ULONG ReadCacheIsRunning(VOID)
{
    const ULONG defaultValue = 0;
    ULONG value = 0;

    // With a default given, an absent value reads as 0, and any other failure is also turned into
    // 0, so an unreadable key counts as not running.
    if (!NT_SUCCESS(QueryDword(u"CacheIsRunning", &value, &defaultValue))) {
        value = 0;
    }
    return value;
}

NTSTATUS WriteCacheIsRunning(ULONG value)
{
    // The value is written as 4 bytes from the parameter's own copy.
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ZYN_PARAMETERS_KEY, u"CacheIsRunning", REG_DWORD, &value,
                                 sizeof(value));
}
