// The driver exports of ZynIfc: the control device's requests and the buffers built from their
// answers. The only state is the table of drive kinds, one byte per drive letter.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "control/zyncontrol.h"
#include "ifcinternal.h"
#include "um/drives.h"
#include "um/windows.h"

namespace zynifc {
namespace {

// Kinds of the drive table.
constexpr std::uint8_t kDriveNotNtfs = 0;  // absent, or not NTFS
constexpr std::uint8_t kDriveNtfs = 1;
constexpr std::uint8_t kDriveUnexamined = 2;  // present; its file system not yet asked

// One byte per drive letter A to Z. Entries are written with the same value by whichever
// thread examines a drive first, so relaxed single-byte stores suffice.
std::atomic<std::uint8_t> g_driveTable[26];

// Tracked-files buffers start at 4096 bytes and grow by 4096 after each ERROR_INSUFFICIENT_BUFFER:
// 4096, 8192, 12288 and so on.
constexpr DWORD kFirstTrackedBufferBytes = 4096;
constexpr DWORD kTrackedBufferStep = 4096;
// The open-file answer starts at 8192 bytes and is then doubled while it keeps growing.
constexpr DWORD kFirstOpenFileBufferBytes = 8192;
// Six 32-bit fields; the sixth, at offset 20, is the byte count of the name that follows.
constexpr std::size_t kOpenFileEntryHeader = 24;

// The NameRecord sent to the driver: the header, the name with its NUL, and the two bytes past
// the record that the input length (Length + 8) takes in.
struct NameRecordBuffer {
    std::uint32_t Policy;
    std::uint16_t Length;
    WCHAR Name[ZYN_MAX_NAME_UNITS + 1];
};
// Keeps the struct's layout in line with the header size shared with the driver; changing a
// field's type breaks the build instead of the request.
static_assert(offsetof(NameRecordBuffer, Name) == NameRecordHeaderSize);

// Fills a NameRecord for a name; false (ERROR_INVALID_PARAMETER) for a null or too long name.
bool BuildNameRecord(NameRecordBuffer* record, const WCHAR* name, std::uint32_t policy, DWORD* inputLength)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::size_t length = NameLength(name);
    // The name and its NUL must fit in ZYN_MAX_NAME_UNITS. Name has one unit more, so at the limit
    // the input of Length + 8 bytes ends exactly at the end of the array.
    if (length + 1 > ZYN_MAX_NAME_UNITS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Zeroing supplies the NUL and the two trailing bytes that the input length includes.
    std::memset(record, 0, sizeof(*record));
    record->Policy = policy;
    // For "c:\a", length 4 gives Length 10 and an input of 18 bytes.
    record->Length = static_cast<std::uint16_t>(2 * length + 2);
    std::memcpy(record->Name, name, length * sizeof(WCHAR));
    *inputLength = record->Length + 8u;
    return true;
}

// Examines a drive of the table once: NTFS passes.
std::uint8_t ExamineDrive(int index)
{
    // GetVolumeInformationA needs a root with its trailing backslash, such as "C:\".
    char root[4] = {static_cast<char>('A' + index), ':', '\\', 0};
    char fileSystem[32] = {};
    std::uint8_t kind = kDriveNotNtfs;
    // Saved and restored so that examining a drive never changes the last error seen by the
    // caller.
    DWORD saved = GetLastError();
    if (GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem))) {
        for (char& c : fileSystem) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Upper-cased first, so a file system named "ntfs" also counts as NTFS.
        kind = std::strncmp(fileSystem, "NTFS", 4) == 0 ? kDriveNtfs : kDriveNotNtfs;
    }
    SetLastError(saved);
    // A drive whose query fails is stored as not NTFS and is never asked again.
    g_driveTable[index].store(kind, std::memory_order_relaxed);
    return kind;
}

// The returned byte count is dropped; callers learn only success or failure, with the last error
// set by DeviceIoControl.
BOOL SimpleRequest(HANDLE driver, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength)
{
    DWORD returned = 0;
    return DeviceIoControl(driver, code, input, inputLength, output, outputLength, &returned, nullptr) ? TRUE : FALSE;
}

// Appends one open-file line to text (or only counts it when text is null); answers its units.
std::size_t FormatOpenFileLine(const std::uint8_t* entry, std::size_t nameBytes, WCHAR* text)
{
    std::uint32_t field[6];
    // Copied out with memcpy because entries follow names of any length and may not be aligned.
    std::memcpy(field, entry, sizeof(field));
    char head[80];
    // Fields 0, 1 and 3 are printed as signed decimal, 2 and 4 as hex, and field 5 (the name
    // length) is not printed. With small values the head is 26 characters.
    int headLength = std::snprintf(head, sizeof(head), "%04ld %04ld %3x %2ld %8lx ",
                                   static_cast<long>(static_cast<std::int32_t>(field[0])),
                                   static_cast<long>(static_cast<std::int32_t>(field[1])), field[2],
                                   static_cast<long>(static_cast<std::int32_t>(field[3])),
                                   static_cast<unsigned long>(field[4]));
    const std::uint8_t* name = entry + kOpenFileEntryHeader;
    std::size_t nameUnits = 0;
    // The name ends at its first NUL or at nameBytes / 2 units, whichever comes first.
    while (nameUnits < nameBytes / 2) {
        WCHAR unit;
        std::memcpy(&unit, name + 2 * nameUnits, sizeof(unit));
        if (unit == 0) {
            break;
        }
        ++nameUnits;
    }
    // The head, the name and CR LF: a 26-character head with "c:\a" gives 32 units. The caller
    // counts with a null text first and then writes the same number of units.
    std::size_t units = static_cast<std::size_t>(headLength) + nameUnits + 2;
    if (text != nullptr) {
        for (int i = 0; i < headLength; ++i) {
            *text++ = static_cast<WCHAR>(head[i]);
        }
        std::memcpy(text, name, nameUnits * sizeof(WCHAR));
        text += nameUnits;
        *text++ = u'\r';
        *text++ = u'\n';
    }
    return units;
}

// Walks the entries of an open-file list: each whole 24-byte header with as much of its name as
// the answer holds.
template <class Visit>
void WalkOpenFiles(const std::uint8_t* list, std::size_t bytes, Visit visit)
{
    std::size_t offset = 0;
    // Strict: an entry is visited only when at least one byte follows its 24-byte header.
    while (offset + kOpenFileEntryHeader < bytes) {
        std::uint32_t nameBytes;
        std::memcpy(&nameBytes, list + offset + 20, sizeof(nameBytes));
        std::size_t available = bytes - offset - kOpenFileEntryHeader;
        // The name is cut to the bytes that remain. When the name reaches the end, this entry is
        // the last.
        visit(list + offset, nameBytes < available ? nameBytes : available);
        if (nameBytes >= available) {
            break;
        }
        offset += kOpenFileEntryHeader + nameBytes;
    }
}

// The raw driver buffer kept just before the list handed to the caller.
struct TrackedFilesBlock {
    // Raw is the driver answer that the Name and Policy pointers in List point into. The caller
    // only ever sees &List, and ZynFreeTrackedFilesBuffer steps back from it to reach Raw.
    void* Raw;
    ZYN_TRACKED_FILES List;
};

}  // namespace

namespace {

std::atomic<unsigned> g_failCountdown{0};  // allocations until the one that fails; 0: none

}  // namespace

void* Allocate(std::size_t bytes, bool zeroed)
{
    unsigned countdown = g_failCountdown.load();
    // Each call takes one count while the countdown is above zero, and the call that moves it from
    // 1 to 0 fails. After FailAllocationNth(3), calls 1 and 2 succeed, call 3 fails, and later
    // calls succeed. The compare-exchange reloads countdown when it loses a race, so concurrent
    // calls each take exactly one count.
    while (countdown != 0) {
        if (g_failCountdown.compare_exchange_weak(countdown, countdown - 1)) {
            if (countdown == 1) {
                return nullptr;
            }
            break;
        }
    }
    return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void FailAllocationNth(unsigned nth) { g_failCountdown.store(nth); }

std::size_t NameLength(const WCHAR* name)
{
    std::size_t length = 0;
    while (name[length] != 0) {
        ++length;
    }
    return length;
}

void BuildDriveTable()
{
    DWORD saved = GetLastError();
    DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Letters A and B are always stored as not NTFS. Present drives are marked unexamined so
        // that their file system is asked only on first use.
        bool present = (drives & (1u << i)) != 0 && i >= 2;
        g_driveTable[i].store(present ? kDriveUnexamined : kDriveNotNtfs, std::memory_order_relaxed);
    }
    SetLastError(saved);
}

bool NameOnLocalNtfsDrive(const WCHAR* name)
{
    // Only the first unit is examined, upper-cased; a name that starts with a backslash or any
    // other non-letter is treated as not on a local NTFS drive.
    WCHAR first = name[0];
    if (first >= u'a' && first <= u'z') {
        first = static_cast<WCHAR>(first - u'a' + u'A');
    }
    if (first < u'A' || first > u'Z') {
        return false;
    }
    int index = first - u'A';
    std::uint8_t kind = g_driveTable[index].load(std::memory_order_relaxed);
    // Two threads may both examine the same drive; they store the same kind, so the result is the
    // same either way.
    if (kind == kDriveUnexamined) {
        kind = ExamineDrive(index);
    }
    return kind == kDriveNtfs;
}

}  // namespace zynifc

using namespace zynifc;

// Stands in for the library's process attach: the drive table is built once per process.
__attribute__((constructor)) static void ZynIfcAttach() { BuildDriveTable(); }

extern "C" {

DWORD ZynGetLastError(void) { return GetLastError(); }

HANDLE ZynOpenDriver(void)
{
    // Opened for reading and writing with no sharing; INVALID_HANDLE_VALUE on failure, with the
    // last error from CreateFileW.
    return CreateFileW(ZYN_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL ZynCloseDriver(HANDLE driver) { return CloseHandle(driver); }

BOOL ZynGetStatistics(HANDLE driver, void* buffer, DWORD size)
{
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_GET_STATISTICS, nullptr, 0, buffer, size);
}

BOOL ZynGetParameters(HANDLE driver, void* buffer, DWORD size)
{
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_GET_PARAMETERS, nullptr, 0, buffer, size);
}

BOOL ZynGetCacheStateInfo(HANDLE driver, void* buffer, DWORD size)
{
    // Unlike the two calls above, a zero size is passed on to the driver; only a null buffer is
    // rejected.
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_GET_CACHE_STATE, nullptr, 0, buffer, size);
}

BOOL ZynFlushCache(HANDLE driver) { return SimpleRequest(driver, IOCTL_ZYN_FLUSH_CACHE, nullptr, 0, nullptr, 0); }

BOOL ZynRequestSynchFlush(void)
{
    HANDLE driver = ZynOpenDriver();
    if (driver == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL result = ZynFlushCache(driver);
    // The flush error is kept across CloseHandle so the caller sees why the flush failed.
    DWORD error = GetLastError();
    CloseHandle(driver);
    SetLastError(error);
    return result;
}

BOOL ZynStartTrackingFile(HANDLE driver, const WCHAR* name)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Names off local NTFS drives are accepted as done without any request.
    if (!NameOnLocalNtfsDrive(name)) {
        return TRUE;
    }
    // The byte count includes the NUL and must fit the DWORD input length.
    std::size_t bytes = 2 * NameLength(name) + 2;
    if (bytes > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_START_TRACKING, const_cast<WCHAR*>(name), static_cast<DWORD>(bytes),
                         nullptr, 0);
}

BOOL ZynStartTrackingFile2(HANDLE driver, const WCHAR* name, DWORD policy)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!NameOnLocalNtfsDrive(name)) {
        return TRUE;
    }
    NameRecordBuffer record;
    DWORD inputLength = 0;
    if (!BuildNameRecord(&record, name, policy, &inputLength)) {
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_START_TRACKING_WITH_POLICY, &record, inputLength, nullptr, 0);
}

BOOL ZynStopTrackingFile(HANDLE driver, const WCHAR* name)
{
    NameRecordBuffer record;
    DWORD inputLength = 0;
    // Unlike the start calls, stopping does not check the drive; every name that builds a record
    // is sent.
    if (!BuildNameRecord(&record, name, 0, &inputLength)) {
        return FALSE;
    }
    return SimpleRequest(driver, IOCTL_ZYN_STOP_TRACKING, &record, inputLength, nullptr, 0);
}

BOOL ZynResetTrackedFileDatabase(HANDLE driver)
{
    return SimpleRequest(driver, IOCTL_ZYN_RESET_TRACKED_FILES, nullptr, 0, nullptr, 0);
}

BOOL ZynGetTrackedFiles(HANDLE driver, ZYN_TRACKED_FILES** list)
{
    if (list == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *list = nullptr;
    // The raw answer, with four zero bytes past it so every name and policy reads as a string.
    std::uint8_t* raw = nullptr;
    DWORD returned = 0;
    for (DWORD size = kFirstTrackedBufferBytes;; size += kTrackedBufferStep) {
        // Four extra zero bytes past the answer, so a name or policy cut by the end of the answer
        // still reads as a NUL-ended string.
        raw = static_cast<std::uint8_t*>(Allocate(size + 4, true));
        if (raw == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        if (DeviceIoControl(driver, IOCTL_ZYN_GET_TRACKED_FILES, nullptr, 0, raw, size, &returned, nullptr)) {
            returned = returned < size ? returned : size;
            break;
        }
        DWORD error = GetLastError();
        std::free(raw);
        raw = nullptr;
        // Only a too-small buffer is retried, with 4096 bytes more; any other error is returned.
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            SetLastError(error);
            return FALSE;
        }
    }

    const std::size_t units = returned / 2;
    auto unit = [&](std::size_t i) {
        WCHAR value;
        std::memcpy(&value, raw + 2 * i, sizeof(value));
        return value;
    };
    // Each entry is a NUL-terminated name and a NUL-terminated policy string; two zero units end
    // the list. An entry cut short by the end of the answer is not counted.
    auto nextEntry = [&](std::size_t at, std::size_t* name, std::size_t* policy) {
        // The list ends at the end of the answer, or at a zero unit followed by another zero or by
        // the end. In "a\0p\0b\0q\0\0" the entries start at 0 and 4, and the walk stops at unit 8.
        if (at >= units || (unit(at) == 0 && (at + 1 >= units || unit(at + 1) == 0))) {
            return false;
        }
        std::size_t end = at;
        while (end < units && unit(end) != 0) {
            ++end;
        }
        std::size_t policyEnd = end + 1;
        while (policyEnd < units && unit(policyEnd) != 0) {
            ++policyEnd;
        }
        // A policy without its NUL inside the answer means the entry was cut, and it is not
        // counted.
        if (policyEnd >= units) {
            return false;
        }
        *name = at;
        *policy = policyEnd;
        return true;
    };
    std::size_t count = 0;
    std::size_t name = 0;
    std::size_t end = 0;
    for (std::size_t at = 0; nextEntry(at, &name, &end); at = end + 1) {
        ++count;
    }
    // With no entries the answer is freed and Raw stays null; the block still has room for one
    // file.
    if (count == 0) {
        std::free(raw);
        raw = nullptr;
    }
    std::size_t bytes = offsetof(TrackedFilesBlock, List) + offsetof(ZYN_TRACKED_FILES, Files) +
                        (count == 0 ? 1 : count) * sizeof(ZYN_TRACKED_FILE);
    auto* block = static_cast<TrackedFilesBlock*>(Allocate(bytes, true));
    if (block == nullptr) {
        std::free(raw);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    block->Raw = raw;
    block->List.Count = static_cast<DWORD>(count);
    std::size_t index = 0;
    // The second walk repeats the first, so exactly count entries are filled, each pointing into
    // raw.
    for (std::size_t at = 0; index < count && nextEntry(at, &name, &end); at = end + 1, ++index) {
        ZYN_TRACKED_FILE* file = &block->List.Files[index];
        file->Name = reinterpret_cast<const WCHAR*>(raw + 2 * name);
        // The policy string starts one unit past the NUL that ends the name.
        std::size_t policy = name;
        while (unit(policy) != 0) {
            ++policy;
        }
        file->Policy = reinterpret_cast<const WCHAR*>(raw + 2 * (policy + 1));
    }
    *list = &block->List;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void ZynFreeTrackedFilesBuffer(ZYN_TRACKED_FILES* list)
{
    if (list == nullptr) {
        return;
    }
    auto* block = reinterpret_cast<TrackedFilesBlock*>(reinterpret_cast<std::uint8_t*>(list) -
                                                       offsetof(TrackedFilesBlock, List));
    std::free(block->Raw);
    std::free(block);
}

BOOL ZynGetOpenFileList(HANDLE driver, BOOL skipPassThrough, WCHAR** text)
{
    if (text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *text = nullptr;
    auto* held = static_cast<std::uint8_t*>(Allocate(kFirstOpenFileBufferBytes, true));
    if (held == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::uint32_t skip = skipPassThrough ? 1 : 0;
    DWORD heldBytes = 0;
    // The skip flag goes in as a 32-bit input at the start of the same buffer that receives the
    // answer.
    std::memcpy(held, &skip, sizeof(skip));
    if (!DeviceIoControl(driver, IOCTL_ZYN_GET_OPEN_FILES, held, sizeof(skip), held, kFirstOpenFileBufferBytes,
                         &heldBytes, nullptr)) {
        DWORD error = GetLastError();
        std::free(held);
        SetLastError(error);
        return FALSE;
    }
    heldBytes = heldBytes < kFirstOpenFileBufferBytes ? heldBytes : kFirstOpenFileBufferBytes;
    // The list may have been cut at the buffer's end: ask again with twice the room until an
    // answer is no longer than the one before.
    while (heldBytes != 0 && heldBytes <= 0x7FFFFFFFu) {
        DWORD size = 2 * heldBytes;
        auto* next = static_cast<std::uint8_t*>(Allocate(size, true));
        if (next == nullptr) {
            break;
        }
        DWORD nextBytes = 0;
        std::memcpy(next, &skip, sizeof(skip));
        if (!DeviceIoControl(driver, IOCTL_ZYN_GET_OPEN_FILES, next, sizeof(skip), next, size, &nextBytes, nullptr)) {
            std::free(next);
            break;
        }
        nextBytes = nextBytes < size ? nextBytes : size;
        bool grew = nextBytes > heldBytes;
        std::free(held);
        held = next;
        heldBytes = nextBytes;
        if (!grew) {
            break;
        }
    }

    // The first walk counts units, and the zeroed allocation of units + 1 leaves the closing NUL;
    // the second walk writes the same lines.
    std::size_t units = 0;
    WalkOpenFiles(held, heldBytes, [&](const std::uint8_t* entry, std::size_t nameBytes) {
        units += FormatOpenFileLine(entry, nameBytes, nullptr);
    });
    auto* result = static_cast<WCHAR*>(Allocate((units + 1) * sizeof(WCHAR), true));
    if (result == nullptr) {
        std::free(held);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    WCHAR* out = result;
    WalkOpenFiles(held, heldBytes, [&](const std::uint8_t* entry, std::size_t nameBytes) {
        out += FormatOpenFileLine(entry, nameBytes, out);
    });
    std::free(held);
    *text = result;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Allocate uses malloc or calloc, so free is the matching release.
void ZynFreeOpenFileList(WCHAR* text) { std::free(text); }

}  // extern "C"
