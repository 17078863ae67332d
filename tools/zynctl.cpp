// zynctl: commands over the client library.
#include "zynctl.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "ZynIfc.h"
#include "control/zyncontrol.h"
#include "eventtext.h"
#include "um/drives.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"
#include "zyn/text.h"

namespace zyn::ctl {
namespace {

// Printed to out for -h or --help, whether it comes before or after the command, and to err when
// no command is given.
const char kUsage[] =
    "Usage: zynctl [--root DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Talks to the ZynCache driver of a machine root through its control device \\\\.\\ZynCache.\n"
    "Paths may be Linux paths (/srv/vm1.img) or drive paths (C:\\srv\\vm1.img).\n"
    "\n"
    "Commands:\n"
    "  state                       engine state and filter links\n"
    "  stats [--json]              statistics record, as a table or as JSON\n"
    "  params [--json]             parameters record, as a table or as JSON\n"
    "  flush [--sync]              write back dirty pages (--sync: on a handle of its own)\n"
    "  track PATH [--policy P]     start tracking a file (P: a policy byte, e.g. 0x11)\n"
    "  untrack PATH                stop tracking a file\n"
    "  list                        the tracked names with their policies\n"
    "  reset                       forget every tracked name\n"
    "  open [--skip-passthrough]   the files open under caching\n"
    "  check [--list FILE] NAME... whether names are excluded (default list unless FILE)\n"
    "  exclusions [--list FILE]    the names of an exclusion list\n"
    "  accelerate [--list FILE] [--policy P] PATH\n"
    "                              track a file unless the exclusion list excludes it\n"
    "  events [--source NAME]      the event log, rendered\n"
    "\n"
    "Options:\n"
    "  --root DIR                  the machine root (default: $ZYN_ROOT)\n"
    "  -h, --help                  this text\n"
    "\n"
    "Exit codes: 0 done, 1 the driver refused or failed, 2 bad command line, 3 driver not\n"
    "available, 4 file not readable, 5 (check) a name is excluded.\n";

// Units a name may have in a stop-tracking or policy start-tracking request, without its NUL.
constexpr std::size_t kMaxNameUnits = ZYN_MAX_NAME_UNITS - 1;

// An error that ends the command with an exit code; the text goes to err.
struct Failure {
    // Thrown by the helpers and commands, and caught only in RunZynCtl, which prints "zynctl: "
    // followed by Text and returns Code.
    int Code;
    std::string Text;
};

std::string Utf8(const std::u16string& text) { return zyn::Utf16ToUtf8(text); }

// The system's text of a Win32 error with its number: "Access is denied. (5)".
std::string ErrorText(DWORD error)
{
    // The system text is formatted into a 512-unit buffer. Only its first line is kept, cut at the
    // first carriage return, so "The parameter is incorrect.\r\n" with 87 becomes "The parameter
    // is incorrect. (87)". If no text is found, the result is "Win32 error (N)".
    WCHAR text[512] = {};
    std::string result;
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 512,
                       nullptr) != 0) {
        std::u16string wide(text);
        result = Utf8(wide.substr(0, wide.find(u'\r')));
    } else {
        result = "Win32 error";
    }
    return result + " (" + std::to_string(error) + ")";
}

// Command-line arguments of one command: options with or without a value, and operands.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> args) : args_(std::move(args)) {}
    // Removes only the first matching word, so a repeated flag leaves later copies, and Operands
    // then refuses them.
    bool Flag(const std::string& name)
    {
        for (auto it = args_.begin(); it != args_.end(); ++it) {
            if (*it == name) {
                args_.erase(it);
                return true;
            }
        }
        return false;
    }
    // Removes the option and the word after it, whatever that word is. An option given as the last
    // word is a usage error.
    std::optional<std::string> Value(const std::string& name)
    {
        for (auto it = args_.begin(); it != args_.end(); ++it) {
            if (*it == name) {
                if (it + 1 == args_.end()) {
                    throw Failure{kExitUsage, name + " needs a value"};
                }
                std::string value = *(it + 1);
                args_.erase(it, it + 2);
                return value;
            }
        }
        return std::nullopt;
    }
    // The operands; any option left over is an error.
    std::vector<std::string> Operands(const std::string& command, std::size_t least, std::size_t most)
    {
        for (const std::string& arg : args_) {
            if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
                throw Failure{kExitUsage, command + ": unknown option " + arg};
            }
        }
        if (args_.size() < least || args_.size() > most) {
            throw Failure{kExitUsage, command + ": expected " +
                                          (least == most ? std::to_string(least) : "at least " + std::to_string(least)) +
                                          " operand(s), got " + std::to_string(args_.size())};
        }
        return args_;
    }

private:
    std::vector<std::string> args_;
};

// A policy byte from decimal or 0x-hexadecimal text.
DWORD ParsePolicy(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal, and octal with a leading 0.
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Rejects empty text, trailing characters (for "eleven", end stops at 'e'), out-of-range
    // values, and a leading minus, which strtoul would otherwise wrap into a large value.
    if (text.empty() || *end != 0 || errno != 0 || text[0] == '-') {
        throw Failure{kExitUsage, "policy " + text + " is not a number"};
    }
    // The cast keeps only the low 32 bits, so a wider value is refused by the range test even if
    // its low bits pass PolicyIsValid.
    if (!PolicyIsValid(static_cast<std::uint32_t>(value)) || value > 0xFFFFFFFFul) {
        throw Failure{kExitUsage, "policy " + text +
                                      " is not valid: it must be below 256 with exactly one level bit of 0x1 "
                                      "(write-back), 0x2 (write-through) or 0x4 (pass-through)"};
    }
    return static_cast<DWORD>(value);
}

// A drive path for a path of the command line: drive and UNC paths as given, Linux paths
// (absolute or relative to the current directory) through the volume table.
std::u16string DrivePath(const std::string& path)
{
    if (path.empty()) {
        throw Failure{kExitUsage, "empty path"};
    }
    // A letter followed by a colon, or a leading "\\", is taken as a drive or UNC path and only
    // converted to UTF-16.
    bool drivePath = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    if (drivePath || path.rfind("\\\\", 0) == 0) {
        return zyn::Utf8ToUtf16(path);
    }
    // A relative path is made absolute against the current directory. lexically_normal removes "."
    // and ".." without touching the disk, so /srv/../srv/vm1.img becomes /srv/vm1.img.
    std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    std::u16string drive = LinuxToDrivePath(absolute);
    // LinuxToDrivePath returns empty when no volume in the table holds the path.
    if (drive.empty()) {
        throw Failure{kExitUsage, "no drive of the volume table holds " + absolute};
    }
    return drive;
}

// Refuses a name longer than a name record holds.
void CheckNameLength(const std::u16string& name)
{
    // With a limit of 258, a 259-unit name fails, and the message gives both numbers.
    if (name.size() > kMaxNameUnits) {
        throw Failure{kExitUsage, "name " + Utf8(name) + " is " + std::to_string(name.size()) +
                                      " UTF-16 units long; the driver takes at most " + std::to_string(kMaxNameUnits)};
    }
}

// Whether the library sends a name to the driver: its drive must be a local NTFS drive.
bool OnLocalNtfsDrive(const std::u16string& name)
{
    // UNC names and other names without a drive letter count as not local NTFS.
    if (name.size() < 2 || name[1] != u':') {
        return false;
    }
    // Builds the root "X:\" of the name's drive for GetVolumeInformationW. A query that fails also
    // counts as not NTFS.
    WCHAR root[4] = {name[0], u':', u'\\', 0};
    WCHAR fileSystem[32] = {};
    if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 32)) {
        return false;
    }
    std::u16string text(fileSystem);
    // ASCII letters are upper-cased, so "ntfs" matches too. Any file-system name starting with
    // NTFS is accepted.
    for (char16_t& c : text) {
        c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
    return text.rfind(u"NTFS", 0) == 0;
}

// The driver handle for one command, closed at its end.
class Driver {
public:
    // Opens the control device for the current root. Failure ends the command with the no-driver
    // exit and suggests checking the driver host.
    Driver()
    {
        handle_ = ZynOpenDriver();
        if (handle_ == INVALID_HANDLE_VALUE) {
            throw Failure{kExitNoDriver, "cannot open \\\\.\\ZynCache under the root " + zyn::RootPath() + ": " +
                                             ErrorText(ZynGetLastError()) +
                                             "; is the driver host zyncached running for this root?"};
        }
    }
    // Copying is deleted so that the handle is closed exactly once, when the command's scope ends.
    ~Driver() { ZynCloseDriver(handle_); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_;
};

// Fails the command when a library call failed.
void Check(BOOL result, const std::string& what)
{
    // The library's last error is read here, right after the failed call, before any other library
    // call can replace it.
    if (!result) {
        throw Failure{kExitFailed, what + ": " + ErrorText(ZynGetLastError())};
    }
}

// ------------------------------------------------------------------------------------------------
// Records as tables and JSON
// ------------------------------------------------------------------------------------------------

enum class Kind { U32, S32, U64 };

// Describes one member of a driver record by name, byte offset, element type and element count, so
// that PrintRecord can walk the record without knowing its layout.
struct Field {
    const char* Name;
    std::size_t Offset;
    Kind Type;
    unsigned Count;  // elements of an array field, 1 otherwise
};

// The field name comes from the member's own name, so table rows and JSON keys match the record's
// members.
#define ZYN_S(f, kind) Field{#f, offsetof(StatisticsRecord, f), Kind::kind, 1}
#define ZYN_SA(f, n) Field{#f, offsetof(StatisticsRecord, f), Kind::U32, n}
// The order here is the print order. A member of StatisticsRecord that is not listed is never
// printed.
const Field kStatisticsFields[] = {
    ZYN_S(StatsVersion, U32), ZYN_S(ActiveTags, S32), ZYN_S(DirtyTags, S32), ZYN_S(ActiveBlocks, S32),
    ZYN_S(TotalPagesAllocated, U32), ZYN_S(PhysAllocPAE, U64), ZYN_S(PhysAllocNonPAE, U64),
    ZYN_S(TotalReadIrps, U64), ZYN_S(TotalWriteIrps, U64), ZYN_S(CacheableReadIrps, U64),
    ZYN_S(CacheableWriteIrps, U64), ZYN_S(OutstandingIoIrps, U32), ZYN_S(OutstandingFlushIrps, U32),
    ZYN_S(WaitOnIrpDelay, U32), ZYN_S(WaitOnMMGetSystemAddressDelay, U32), ZYN_S(ReadHitBytes, U64),
    ZYN_S(ReadMissBytes, U64), ZYN_S(ReadInsertBytes, U64), ZYN_S(ReadPartialInsertBytes, U64),
    ZYN_S(WriteInsertBytes, U64), ZYN_S(WritePartialInsertBytes, U64), ZYN_S(WriteReplaceBytes, U64),
    ZYN_S(WriteMissBytes, U64), ZYN_S(FreeBlocks, U64), ZYN_S(TotalBlockAllocations, U64), ZYN_S(ChunkGrows, U64),
    ZYN_S(ChunkShrinks, U64), ZYN_S(ChunkDeletes, U64), ZYN_S(FakeChunkGrows, U64), ZYN_S(TrackedNameBytes, U32),
    ZYN_S(CachedFiles, U32), ZYN_SA(CompressionsByBlocks, 8), ZYN_S(UncacheableWriteBytes, U64),
    ZYN_S(UncacheableReadBytes, U64), ZYN_S(IrpListAllocations, U32), ZYN_S(IrpListAllocationFails, U32),
    ZYN_S(IrpDynamicAllocations, U32), ZYN_S(IrpMaxOutstandingAllocations, S32),
    ZYN_S(IrpCurrentOutstandingAllocations, S32), ZYN_S(Compressions, U64), ZYN_S(Decompressions, U64),
    ZYN_S(FastCodecCompressions, U64), ZYN_S(FastCodecDecompressions, U64), ZYN_S(CompressionOutOfSpace, U64),
    ZYN_SA(SlotStateCounts, 5), ZYN_S(HashMisses, U32), ZYN_S(HashHitsFree, U32), ZYN_S(HashHitsLfu, U32),
    ZYN_S(HashHitsLru, U32), ZYN_S(HashHitsAnythingFree, U32), ZYN_S(HashHitsAnythingClean, U32),
    ZYN_S(ProcessorUtilization, U32), ZYN_S(AvailableBytes, U64), ZYN_S(CommittedBytes, U64),
    ZYN_S(TrackedFileCreates, U32), ZYN_S(UntrackedFileCreates, U32), ZYN_S(OpenFileHashSize, U32),
    ZYN_S(CreateFlagWriteThrough, U32), ZYN_S(CreateFlagNonBuffered, U32), ZYN_S(CreateFlagDeleteOnClose, U32),
    ZYN_S(CreateFlagTemporary, U32), ZYN_S(CreateFlagOpenedById, U32), ZYN_S(CreateFlagSequential, U32),
    ZYN_S(CreateFlagRandom, U32), ZYN_S(CreateFlagDir, U32), ZYN_S(CreateFlagStream, U32),
    ZYN_S(OpenedFileCloses, U32), ZYN_S(NonOpenedCloses, U32), ZYN_S(ReadWriteIrpsTracked, U32),
    ZYN_S(ReadWriteIrpsNotTracked, U32),
};
#undef ZYN_S
#undef ZYN_SA

#define ZYN_P(f) Field{#f, offsetof(ParametersRecord, f), Kind::U32, 1}
#define ZYN_P64(f) Field{#f, offsetof(ParametersRecord, f), Kind::U64, 1}
// Every member is a 32-bit unsigned value except the four 64-bit range members.
const Field kParameterFields[] = {
    ZYN_P(ParametersVersion), ZYN_P(FastCodec), ZYN_P(PageMapper), ZYN_P(PolicyPagefile), ZYN_P(PolicyDynamic),
    ZYN_P(PolicyUntracked), ZYN_P(PolicyNoIntermediateBufferingFlag), ZYN_P(PolicyWritethroughFlag),
    ZYN_P(PolicyGlobal), ZYN_P(PolicyKord), ZYN_P(DMThreadInterval), ZYN_P(FlushThreadInterval),
    ZYN_P(FlushMonitorInterval), ZYN_P(FlushLookAhead), ZYN_P(EstimatedCompressionRatio), ZYN_P(EnableEventLogging),
    ZYN_P(MaxHashSize), ZYN_P(PageTrimGoal), ZYN_P(IgnoreFlush), ZYN_P(TrackedFileDatabaseSizeKB),
    ZYN_P(PhysicalMemoryMB), ZYN_P(OsMajorVersion), ZYN_P(OsMinorVersion), ZYN_P(OsBuildNumber), ZYN_P(OsIsServer),
    ZYN_P(OsCheckedBuild), ZYN_P(HashSize), ZYN_P(ScanPages), ZYN_P(LockWid), ZYN_P(HashEntriesPerLock),
    ZYN_P(HashSizeReserve), ZYN_P(MaxCacheSizePages), ZYN_P(MaxNumChunks), ZYN_P(MinFreeChunks), ZYN_P(MaxFreeChunks),
    ZYN_P(BlocksPerChunk), ZYN_P(MaxPAEMemMB), ZYN_P(EnforceExactMatch), ZYN_P64(LowRangeBase),
    ZYN_P64(LowRangeBytes), ZYN_P64(HighRangeBase), ZYN_P64(HighRangeBytes),
};
#undef ZYN_P
#undef ZYN_P64

// One element of a field as decimal text.
std::string FieldValue(const std::uint8_t* record, const Field& field, unsigned index)
{
    // Elements are 8 bytes for U64 and 4 bytes otherwise, so element k of an array lies k such
    // steps after its offset.
    std::size_t offset = field.Offset + index * (field.Type == Kind::U64 ? 8 : 4);
    if (field.Type == Kind::U64) {
        // The record is read through memcpy so that no alignment is assumed. The low half comes
        // first: halves {5, 1} give 4294967301.
        std::uint32_t halves[2];
        std::memcpy(halves, record + offset, sizeof(halves));
        return std::to_string((static_cast<std::uint64_t>(halves[1]) << 32) | halves[0]);
    }
    std::uint32_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    // S32 reinterprets the same bits, so 0xFFFFFFFD prints as -3.
    return field.Type == Kind::S32 ? std::to_string(static_cast<std::int32_t>(value)) : std::to_string(value);
}

template <std::size_t N>
void PrintRecord(std::FILE* out, const std::uint8_t* record, const Field (&fields)[N], bool json)
{
    if (json) {
        std::fprintf(out, "{\n");
    }
    for (std::size_t i = 0; i < N; ++i) {
        const Field& field = fields[i];
        const char* comma = i + 1 < N ? "," : "";
        if (json && field.Count > 1) {
            std::string values;
            for (unsigned k = 0; k < field.Count; ++k) {
                values += (k != 0 ? ", " : "") + FieldValue(record, field, k);
            }
            std::fprintf(out, "  \"%s\": [%s]%s\n", field.Name, values.c_str(), comma);
        } else if (json) {
            std::fprintf(out, "  \"%s\": %s%s\n", field.Name, FieldValue(record, field, 0).c_str(), comma);
        } else {
            for (unsigned k = 0; k < field.Count; ++k) {
                std::string name = field.Name;
                if (field.Count > 1) {
                    name += '[';  // appended piece by piece: GCC 12 at -O3 misreads "[" + ... + "]"
                    name += std::to_string(k);
                    name += ']';
                }
                std::fprintf(out, "%-34s %20s\n", name.c_str(), FieldValue(record, field, k).c_str());
            }
        }
    }
    if (json) {
        std::fprintf(out, "}\n");
    }
}

// ------------------------------------------------------------------------------------------------
// Commands
// ------------------------------------------------------------------------------------------------

int State(Arguments& args, std::FILE* out)
{
    // The operands are checked before the driver is opened, so a bad command line exits with the
    // usage code without opening any handle.
    args.Operands("state", 0, 0);
    Driver driver;
    CacheStateInfo state{};
    Check(ZynGetCacheStateInfo(driver.Handle(), &state, sizeof(state)), "cache state");
    // A record without the expected signature is refused rather than printed.
    if (state.Signature != CacheStateSignature) {
        throw Failure{kExitFailed, "cache state: unexpected signature " + std::to_string(state.Signature) +
                                       " (expected " + std::to_string(CacheStateSignature) + ")"};
    }
    // Any engine state other than the three named ones prints as "unknown", still followed by its
    // number.
    const char* engine = state.EngineState == EngineRunning    ? "running"
                         : state.EngineState == EngineStarting ? "starting or stopping"
                         : state.EngineState == EngineStopped  ? "stopped"
                                                               : "unknown";
    std::fprintf(out, "engine:             %s (%u)\n", engine, state.EngineState);
    std::fprintf(out, "file-system filter: %s\n", state.FsFilterLinked ? "linked" : "not linked");
    std::fprintf(out, "disk filter:        %s\n", state.DiskFilterLinked ? "linked" : "not linked");
    return kExitOk;
}

int Statistics(Arguments& args, std::FILE* out, std::FILE* err)
{
    bool json = args.Flag("--json");
    args.Operands("stats", 0, 0);
    Driver driver;
    StatisticsRecord record{};
    Check(ZynGetStatistics(driver.Handle(), &record, sizeof(record)), "statistics");
    // A version mismatch only warns on err; the record is still printed with this tool's field
    // layout.
    if (record.StatsVersion != StatisticsVersion) {
        std::fprintf(err, "zynctl: warning: statistics version %u, this tool knows version %u\n", record.StatsVersion,
                     StatisticsVersion);
    }
    PrintRecord(out, reinterpret_cast<const std::uint8_t*>(&record), kStatisticsFields, json);
    return kExitOk;
}

int Parameters(Arguments& args, std::FILE* out, std::FILE* err)
{
    bool json = args.Flag("--json");
    args.Operands("params", 0, 0);
    Driver driver;
    ParametersRecord record{};
    Check(ZynGetParameters(driver.Handle(), &record, sizeof(record)), "parameters");
    if (record.ParametersVersion != ParametersVersionCurrent) {
        std::fprintf(err, "zynctl: warning: parameters version %u, this tool knows version %u\n",
                     record.ParametersVersion, ParametersVersionCurrent);
    }
    PrintRecord(out, reinterpret_cast<const std::uint8_t*>(&record), kParameterFields, json);
    return kExitOk;
}

int Flush(Arguments& args, std::FILE* out)
{
    // With --sync the library opens a handle of its own, so no Driver is made. Its
    // ERROR_FILE_NOT_FOUND is mapped to the no-driver exit, matching what the Driver constructor
    // does.
    bool sync = args.Flag("--sync");
    args.Operands("flush", 0, 0);
    if (sync) {
        if (!ZynRequestSynchFlush()) {
            DWORD error = ZynGetLastError();
            throw Failure{error == ERROR_FILE_NOT_FOUND ? kExitNoDriver : kExitFailed,
                          "flush: " + ErrorText(error)};
        }
    } else {
        Driver driver;
        Check(ZynFlushCache(driver.Handle()), "flush");
    }
    std::fprintf(out, "flush requested\n");
    return kExitOk;
}

// Says when a name is not on a local NTFS drive: the library answers success without sending it.
void NoteDriveRule(const std::u16string& name, std::FILE* err)
{
    // Only a note: the tracking call is still made, and its success does not mean the driver
    // received the name.
    if (!OnLocalNtfsDrive(name)) {
        std::fprintf(err, "zynctl: note: %s is not on a local NTFS drive; it is not sent to the driver\n",
                     Utf8(name).c_str());
    }
}

int Track(Arguments& args, std::FILE* out, std::FILE* err)
{
    // The policy is taken before Operands, which would otherwise reject --policy as an unknown
    // option.
    std::optional<std::string> policy = args.Value("--policy");
    std::vector<std::string> operands = args.Operands("track", 1, 1);
    std::u16string name = DrivePath(operands[0]);
    // The name's length and the policy are checked before the driver is opened, so these mistakes
    // exit with the usage code.
    CheckNameLength(name);
    DWORD value = policy ? ParsePolicy(*policy) : 0;
    Driver driver;
    NoteDriveRule(name, err);
    if (policy) {
        Check(ZynStartTrackingFile2(driver.Handle(), name.c_str(), value), "track " + Utf8(name));
        // "%02X" prints at least two hex digits, so 0x12 shows as 0x12 and 0x5 as 0x05.
        std::fprintf(out, "tracking %s with policy 0x%02X\n", Utf8(name).c_str(), value);
    } else {
        Check(ZynStartTrackingFile(driver.Handle(), name.c_str()), "track " + Utf8(name));
        std::fprintf(out, "tracking %s\n", Utf8(name).c_str());
    }
    return kExitOk;
}

int Untrack(Arguments& args, std::FILE* out)
{
    std::vector<std::string> operands = args.Operands("untrack", 1, 1);
    std::u16string name = DrivePath(operands[0]);
    CheckNameLength(name);
    Driver driver;
    Check(ZynStopTrackingFile(driver.Handle(), name.c_str()), "untrack " + Utf8(name));
    std::fprintf(out, "no longer tracking %s\n", Utf8(name).c_str());
    return kExitOk;
}

int List(Arguments& args, std::FILE* out)
{
    args.Operands("list", 0, 0);
    Driver driver;
    ZYN_TRACKED_FILES* list = nullptr;
    Check(ZynGetTrackedFiles(driver.Handle(), &list), "tracked files");
    // An empty list prints a line saying so, and the loop below then prints nothing.
    if (list->Count == 0) {
        std::fprintf(out, "no tracked files\n");
    }
    for (DWORD i = 0; i < list->Count; ++i) {
        // Only the low byte of the first policy word is printed. The directory flag chooses
        // between "dir " and "file", both four characters wide, so the names line up.
        WCHAR word = list->Files[i].Policy[0];
        std::fprintf(out, "0x%02X %s %s\n", word & 0xFF, (word & TrackedNameDirectoryFlag) != 0 ? "dir " : "file",
                     Utf8(list->Files[i].Name).c_str());
    }
    // The list is freed only after every name has been printed from it.
    ZynFreeTrackedFilesBuffer(list);
    return kExitOk;
}

int Reset(Arguments& args, std::FILE* out)
{
    args.Operands("reset", 0, 0);
    Driver driver;
    Check(ZynResetTrackedFileDatabase(driver.Handle()), "reset");
    std::fprintf(out, "tracked-file database reset\n");
    return kExitOk;
}

int OpenFiles(Arguments& args, std::FILE* out)
{
    bool skip = args.Flag("--skip-passthrough");
    args.Operands("open", 0, 0);
    Driver driver;
    WCHAR* text = nullptr;
    Check(ZynGetOpenFileList(driver.Handle(), skip ? TRUE : FALSE, &text), "open files");
    std::u16string lines;
    // Carriage returns are dropped, so the driver's CR LF line ends become LF. The text ends at
    // the first NUL unit.
    for (const WCHAR* c = text; *c != 0; ++c) {
        if (*c != u'\r') {
            lines.push_back(*c);
        }
    }
    // The buffer is freed before printing, because lines already holds a copy of its text.
    ZynFreeOpenFileList(text);
    std::fprintf(out, "%s", lines.empty() ? "no open files\n" : Utf8(lines).c_str());
    return kExitOk;
}

// The exclusion filter of a command: the list file's, or the default one. The driver is asked
// first, so a filter that cannot be made is blamed on the right thing.
class Filter {
public:
    explicit Filter(const std::optional<std::string>& list)
    {
        // The list path is converted before the probe, so a path no volume holds is a usage error
        // even when the driver is missing.
        std::u16string path = list ? DrivePath(*list) : std::u16string();
        { Driver probe; }
        filter_ = list ? ZynFltNewExclusionFilter2(path.c_str()) : ZynFltNewExclusionFilter();
        if (filter_ == nullptr) {
            DWORD error = ZynGetLastError();
            // A list file that cannot be read gives the file exit and is named as typed. A failing
            // default filter gives the failure exit.
            throw Failure{list ? kExitFile : kExitFailed,
                          (list ? "cannot read the exclusion list " + *list : std::string("exclusion filter")) + ": " +
                              ErrorText(error)};
        }
    }
    ~Filter() { ZynFltDeleteExclusionFilter(filter_); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ZYN_EXCLUSION_FILTER* Get() const { return filter_; }

private:
    ZYN_EXCLUSION_FILTER* filter_ = nullptr;
};

// A name for the filter: Linux paths become drive paths, other text stays as it is.
std::u16string FilterName(const std::string& text)
{
    // Only text starting with / or . is taken as a Linux path. Anything else, such as "x" or a
    // drive path, is passed on unchanged.
    return !text.empty() && (text[0] == '/' || text[0] == '.') ? DrivePath(text) : zyn::Utf8ToUtf16(text);
}

int CheckNames(Arguments& args, std::FILE* out)
{
    std::optional<std::string> list = args.Value("--list");
    // At least one operand is required. The upper bound of 1000 only limits the count.
    std::vector<std::string> operands = args.Operands("check", 1, 1000);
    std::vector<std::u16string> names;
    for (const std::string& operand : operands) {
        names.push_back(FilterName(operand));
        // Names are converted and checked before the filter is built, so a name that is too long
        // fails without opening the driver. The bound is kMaxNameUnits + 1 = 259 units.
        if (names.back().size() > kMaxNameUnits + 1) {
            throw Failure{kExitUsage, "name " + operand + " is longer than the 259 units an exclusion list compares"};
        }
    }
    Filter filter(list);
    bool any = false;
    for (const std::u16string& name : names) {
        bool excluded = ZynFltIsNameExcluded(filter.Get(), name.c_str()) != FALSE;
        // Every name is printed; any single excluded name makes the exit code 5.
        any = any || excluded;
        std::fprintf(out, "%s %s\n", excluded ? "excluded" : "accepted", Utf8(name).c_str());
    }
    return any ? kExitExcluded : kExitOk;
}

int Exclusions(Arguments& args, std::FILE* out)
{
    std::optional<std::string> list = args.Value("--list");
    args.Operands("exclusions", 0, 0);
    Filter filter(list);
    DWORD size = 0;
    // The first call asks only for the size in bytes. The buffer gets that many units divided by
    // two, plus one, all zero at the start.
    ZynFltGetNameList(filter.Get(), nullptr, &size);
    std::vector<WCHAR> buffer(size / 2 + 1);
    for (;;) {
        size = static_cast<DWORD>(buffer.size() * 2);
        if (ZynFltGetNameList(filter.Get(), buffer.data(), &size)) {
            break;
        }
        // Only a buffer that is too small leads to another try, using the size the library
        // reported. Any other error ends the command.
        Check(ZynGetLastError() == ERROR_INSUFFICIENT_BUFFER, "exclusion list");
        buffer.resize(size / 2 + 1);
    }
    // The result is a run of NUL-terminated names ending with an empty name. Each step skips the
    // name and its NUL.
    for (const WCHAR* name = buffer.data(); *name != 0;) {
        std::u16string text(name);
        std::fprintf(out, "%s\n", Utf8(text).c_str());
        name += text.size() + 1;
    }
    return kExitOk;
}

int Accelerate(Arguments& args, std::FILE* out)
{
    std::optional<std::string> list = args.Value("--list");
    std::optional<std::string> policy = args.Value("--policy");
    std::vector<std::string> operands = args.Operands("accelerate", 1, 1);
    std::u16string name = DrivePath(operands[0]);
    CheckNameLength(name);
    DWORD value = policy ? ParsePolicy(*policy) : 0;
    // The policy is parsed before the filter, and with it the driver probe, so an invalid policy
    // is a usage error.
    Filter filter(list);
    BOOL done = policy ? ZynFltAccelerateFile2(filter.Get(), name.c_str(), value)
                       : ZynFltAccelerateFile(filter.Get(), name.c_str());
    // ERROR_NOT_SUPPORTED is how the library reports a name the list excludes. That case exits 5,
    // and any other failure exits 1.
    if (!done && ZynGetLastError() == ERROR_NOT_SUPPORTED) {
        std::fprintf(out, "excluded %s: not accelerated\n", Utf8(name).c_str());
        return kExitExcluded;
    }
    Check(done, "accelerate " + Utf8(name));
    std::fprintf(out, "accelerating %s\n", Utf8(name).c_str());
    return kExitOk;
}

int Events(Arguments& args, std::FILE* out)
{
    std::optional<std::string> source = args.Value("--source");
    args.Operands("events", 0, 0);
    std::vector<zyn::EventRecord> records;
    // ReadAll returns an empty string on success and error text otherwise. An unreadable log gives
    // the file exit.
    std::string error = zyn::EventLog::ForRoot().ReadAll(&records);
    if (!error.empty()) {
        throw Failure{kExitFile, "event log: " + error};
    }
    for (const zyn::EventRecord& record : records) {
        // Without --source every entry prints. With it, the source must match exactly.
        if (!source || record.source == *source) {
            std::fprintf(out, "%s", zyn::tools::FormatEventBlock(record).c_str());
        }
    }
    return kExitOk;
}

}  // namespace

const char* UsageText() { return kUsage; }

int RunZynCtl(const std::vector<std::string>& all, std::FILE* out, std::FILE* err)
{
    // Works on a copy, because the option loop reads ahead past --root's value.
    std::vector<std::string> args = all;
    int code = kExitOk;
    try {
        // Options before the command.
        std::size_t i = 0;
        // Every leading word that starts with "-" is taken as an option, including a lone "-",
        // which is refused. The first other word is the command.
        for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
            if (args[i] == "-h" || args[i] == "--help") {
                std::fprintf(out, "%s", kUsage);
                return kExitOk;
            }
            if (args[i] == "--root") {
                if (i + 1 >= args.size()) {
                    throw Failure{kExitUsage, "--root needs a directory"};
                }
                // The root is set here, before any command runs, so the Driver and the event log
                // of the command use it. It stays set after the call returns.
                zyn::SetRootPath(args[++i]);
                continue;
            }
            throw Failure{kExitUsage, "unknown option " + args[i]};
        }
        // Options with no command after them print the usage to err and exit with the usage code.
        if (i >= args.size()) {
            std::fprintf(err, "%s", kUsage);
            return kExitUsage;
        }
        std::string command = args[i];
        Arguments rest(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
        // -h or --help among the command's arguments prints the usage instead of running the
        // command.
        if (rest.Flag("-h") || rest.Flag("--help")) {
            std::fprintf(out, "%s", kUsage);
            return kExitOk;
        }
        if (command == "state") {
            code = State(rest, out);
        } else if (command == "stats") {
            code = Statistics(rest, out, err);
        } else if (command == "params") {
            code = Parameters(rest, out, err);
        } else if (command == "flush") {
            code = Flush(rest, out);
        } else if (command == "track") {
            code = Track(rest, out, err);
        } else if (command == "untrack") {
            code = Untrack(rest, out);
        } else if (command == "list") {
            code = List(rest, out);
        } else if (command == "reset") {
            code = Reset(rest, out);
        } else if (command == "open") {
            code = OpenFiles(rest, out);
        } else if (command == "check") {
            code = CheckNames(rest, out);
        } else if (command == "exclusions") {
            code = Exclusions(rest, out);
        } else if (command == "accelerate") {
            code = Accelerate(rest, out);
        } else if (command == "events") {
            code = Events(rest, out);
        } else {
            throw Failure{kExitUsage, "unknown command " + command + " (zynctl --help lists them)"};
        }
    } catch (const Failure& failure) {
        // Every Failure ends here: its text goes to err with the "zynctl: " prefix, and its code
        // becomes the exit code.
        std::fprintf(err, "zynctl: %s\n", failure.Text.c_str());
        code = failure.Code;
    }
    std::fflush(out);
    return code;
}

}  // namespace zyn::ctl
