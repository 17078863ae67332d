// The parameters list.
#include "model/parameterslist.h"

#include "model/numberformat.h"

namespace {

const char kMemoryKey[] = "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const char kLanmanKey[] = "System\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
const char kFileSystemKey[] = "System\\CurrentControlSet\\Control\\FileSystem";
const char kPriorityKey[] = "System\\CurrentControlSet\\Control\\PriorityControl";

// Without an environment every registry value reads as 0.
std::uint32_t ReadDword(iParameterEnvironment* environment, const char* key, const char* value)
{
    return environment == nullptr ? 0 : environment->RegistryDword(key, value);
}

std::string VersionText(iParameterEnvironment* environment, const char* file)
{
    std::string version;
    std::string comments;
    if (environment != nullptr) {
        environment->FileVersion(file, &version, &comments);
    }
    // Without an environment both parts stay empty and the text is just the separator.
    return version + " - " + comments;
}

}  // namespace

std::string FilePrintSettingsText(std::uint32_t largeSystemCache, std::uint32_t lanmanSize)
{
    // Only four combinations are named; any other pair, including the zeros read without an
    // environment, gives the unrecognized text.
    if (largeSystemCache == 0 && lanmanSize == 1) {
        return "Minimize Memory Used";
    }
    if (largeSystemCache == 0 && lanmanSize == 2) {
        return "Balance";
    }
    if (largeSystemCache == 0 && lanmanSize == 3) {
        return "Maximize Throughput for Network Apps";
    }
    if (largeSystemCache != 0 && lanmanSize == 3) {
        return "Maximize Throughput for File Sharing";
    }
    return "Unrecognized combo of largeCache & lanman parm size";
}

std::string OptimizeForText(std::uint32_t prioritySeparation)
{
    // Any other separation value, including 0 when no environment is given, gives the unknown
    // text.
    if (prioritySeparation == 38) {
        return "Applications";
    }
    if (prioritySeparation == 24) {
        return "Background Services";
    }
    return "Unknown priority separation.";
}

std::string OsVersionText(const ParametersRecord& record)
{
    // Each field is cast to int to match %d; example: 5, 1, 2600 with both flags 0 gives "5.1
    // build 2600 Pro Free".
    return StringPrintf("%d.%d build %d %s %s", static_cast<int>(record.OsMajorVersion),
                        static_cast<int>(record.OsMinorVersion),
                        static_cast<int>(record.OsBuildNumber),
                        record.OsIsServer != 0 ? "Server" : "Pro",
                        record.OsCheckedBuild != 0 ? "Checked" : "Free");
}

void tParametersList::AddHeading(const char* name)
{
    // A heading is a text entry with an empty value.
    AddText(name, std::string());
}

void tParametersList::AddNumber(const char* name, std::uint64_t value)
{
    // The item is given the address of the stored copy, not the value, so the stored numbers must
    // stay in place as long as the items live.
    m_numbers.push_back(value);
    m_items.push_back(std::make_unique<tStatItem>(name, MakeValue(&m_numbers.back())));
    // Each entry pairs the name with the item just added, so entries keep the order of the Add
    // calls.
    m_entries.push_back({name, m_items.back().get()});
}

void tParametersList::AddText(const char* name, std::string text)
{
    m_texts.push_back(std::move(text));
    // The item gets the stored string's character pointer, so the string must not move or change
    // while the item lives.
    m_items.push_back(std::make_unique<tStatItem>(name, MakeValue(m_texts.back().c_str())));
    m_entries.push_back({name, m_items.back().get()});
}

void tParametersList::Build(const ParametersRecord& r, iParameterEnvironment* environment)
{
    // Entries go first, before the items and values they point to, so a rebuild starts from empty
    // lists.
    m_entries.clear();
    m_items.clear();
    m_numbers.clear();
    m_texts.clear();

    AddHeading("-- Registry Info --");
    // Read once and used both as raw numbers and for the descriptive texts below.
    const std::uint32_t largeCache = ReadDword(environment, kMemoryKey, "LargeSystemCache");
    const std::uint32_t lanmanSize = ReadDword(environment, kLanmanKey, "Size");
    const std::uint32_t separation =
        ReadDword(environment, kPriorityKey, "Win32PrioritySeparation");
    AddNumber("LargeSystemCache", largeCache);
    AddNumber("LanmanServer\\Parameters\\size", lanmanSize);
    AddText("File & Print Settings...", FilePrintSettingsText(largeCache, lanmanSize));
    AddNumber("NtfsDisableLastAccessUpdate",
              ReadDword(environment, kFileSystemKey, "NtfsDisableLastAccessUpdate"));
    AddNumber("NtfsDisable8dot3NameCreation",
              ReadDword(environment, kFileSystemKey, "NtfsDisable8dot3NameCreation"));
    AddNumber("Win32PrioritySeparation", separation);
    AddText("Optimize for...", OptimizeForText(separation));

    AddHeading("-- System Info --");
    AddText("OS Version", OsVersionText(r));
    AddNumber("PhysicalMemoryMB", r.PhysicalMemoryMB);

    AddHeading("-- ZYN Registry Info --");
    AddNumber("DMThreadInterval", r.DMThreadInterval);
    AddNumber("EnableEventLogging", r.EnableEventLogging);
    AddNumber("FastCodec", r.FastCodec);
    AddNumber("FlushThreadInterval", r.FlushThreadInterval);
    AddNumber("FlushMonitorInterval", r.FlushMonitorInterval);
    AddNumber("FlushLookAhead", r.FlushLookAhead);
    AddNumber("EstimatedCompressionRatio", r.EstimatedCompressionRatio);
    AddNumber("MaxHashSize", r.MaxHashSize);
    AddNumber("PageMapper", r.PageMapper);
    AddNumber("PageTrimGoal", r.PageTrimGoal);
    AddNumber("PolicyDynamic", r.PolicyDynamic);
    AddNumber("PolicyGlobal", r.PolicyGlobal);
    AddNumber("PolicyNoIntBuffFlag", r.PolicyNoIntermediateBufferingFlag);
    AddNumber("PolicyPagefile", r.PolicyPagefile);
    AddNumber("PolicyUntracked", r.PolicyUntracked);
    AddNumber("PolicyWritethroughFlag", r.PolicyWritethroughFlag);
    AddNumber("PolicyKordFile", r.PolicyKord);

    AddHeading("-- Hash Settings --");
    AddNumber("HashSize", r.HashSize);
    AddNumber("ScanPages", r.ScanPages);
    AddNumber("LockWid", r.LockWid);
    AddNumber("HashEntriesPerLock", r.HashEntriesPerLock);

    AddHeading("-- Block Manager Settings --");
    // Shifting by 8 divides by 256, the number of 4096-byte pages in a megabyte; example: 65536
    // pages give 256.
    AddNumber("MaxCacheSizeMB", r.MaxCacheSizePages >> 8);
    AddNumber("MaxPAEMemoryMB", r.MaxPAEMemMB);
    AddNumber("BlocksPerChunk", r.BlocksPerChunk);
    AddNumber("MaxNumChunks", r.MaxNumChunks);
    AddNumber("MinFreeChunks", r.MinFreeChunks);
    AddNumber("MaxFreeChunks", r.MaxFreeChunks);
    // Shifting by 20 gives whole megabytes, truncating; example: 3221225472 bytes give 3072.
    AddNumber("Max Standard Cache RAM (MB)", Counter64Get(&r.LowRangeBytes) >> 20);
    AddNumber("Max PAE Cache RAM (MB)", Counter64Get(&r.HighRangeBytes) >> 20);

    AddHeading("-- File Versions --");
    // One text entry per listed file, in this order, each holding its version and comments.
    for (const char* file : {"zyncache.sys", "zynfsf.sys", "zyndf.sys", "ZynIfc.dll", "ZynStats.exe"}) {
        AddText(file, VersionText(environment, file));
    }
}
