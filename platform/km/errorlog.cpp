// The error log: entries a driver allocates, fills and hands to the event log of the machine
// root, recorded under the driver's name.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "km/errorlog.h"
#include "km/iotypes.h"
#include "zyn/eventlog.h"
#include "zyn/text.h"

namespace {

constexpr ULONG kEntryMagic = 0x6E456C45;  // "ElEn"

// What the I/O manager keeps in front of each entry it hands out.
struct alignas(16) ErrorLogEntryHeader {
    ULONG Magic;       // kEntryMagic while the entry is outstanding
    ULONG Size;        // bytes of the packet, as asked for
    char Source[120];  // the driver's name, taken when the entry was allocated
};
static_assert(sizeof(ErrorLogEntryHeader) % 16 == 0);

ErrorLogEntryHeader* HeaderOf(PVOID elEntry)
{
    auto* header = reinterpret_cast<ErrorLogEntryHeader*>(static_cast<char*>(elEntry) - sizeof(ErrorLogEntryHeader));
    if (header->Magic != kEntryMagic) {
        KeBugCheckEx(BAD_POOL_CALLER, reinterpret_cast<ULONG_PTR>(elEntry), header->Magic, 0, 0x40);
    }
    return header;
}

void FreeEntry(ErrorLogEntryHeader* header)
{
    header->Magic = 0;
    ExFreePoolWithTag(header, ZYN_ERROR_LOG_TAG);
}

// The insertion strings of a packet: NumberOfStrings NUL-terminated UTF-16 strings from
// StringOffset, never read past the entry; a string cut by the end of the entry ends there.
std::vector<std::string> InsertionStrings(const IO_ERROR_LOG_PACKET* packet, ULONG size)
{
    std::vector<std::string> strings;
    const auto* bytes = reinterpret_cast<const UCHAR*>(packet);
    SIZE_T position = packet->StringOffset;
    for (USHORT i = 0; i < packet->NumberOfStrings && position + sizeof(WCHAR) <= size; ++i) {
        std::u16string text;
        for (; position + sizeof(WCHAR) <= size; position += sizeof(WCHAR)) {
            const auto unit = static_cast<char16_t>(bytes[position] | bytes[position + 1] << 8);
            if (unit == 0) {
                position += sizeof(WCHAR);
                break;
            }
            text += unit;
        }
        strings.push_back(zyn::Utf16ToUtf8(text));
    }
    return strings;
}

}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize)
{
    if (ioObject == nullptr || entrySize > ERROR_LOG_MAXIMUM_SIZE ||
        entrySize < offsetof(IO_ERROR_LOG_PACKET, DumpData)) {
        return nullptr;
    }
    auto* header = static_cast<ErrorLogEntryHeader*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ErrorLogEntryHeader) + entrySize, ZYN_ERROR_LOG_TAG));
    if (header == nullptr) {
        return nullptr;
    }
    std::memset(header, 0, sizeof(ErrorLogEntryHeader) + entrySize);
    header->Magic = kEntryMagic;
    header->Size = entrySize;
    ZynIoObjectDriverName(ioObject, header->Source, sizeof header->Source);
    return header + 1;
}

void IoWriteErrorLogEntry(PVOID elEntry)
{
    ErrorLogEntryHeader* header = HeaderOf(elEntry);
    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(elEntry);
    zyn::EventRecord record;
    record.time = std::chrono::system_clock::now();
    record.source = header->Source;
    record.code = static_cast<ULONG>(packet->ErrorCode);
    record.uniqueValue = packet->UniqueErrorValue;
    record.type = zyn::EventTypeFromCode(record.code);
    record.category = packet->EventCategory;
    record.fromDriver = true;
    record.strings = InsertionStrings(packet, header->Size);
    const auto* bytes = static_cast<const UCHAR*>(elEntry);
    record.rawData.assign(bytes, bytes + header->Size);
    // The event log cannot fail its writer; a lost entry is told on stderr.
    if (std::string error = zyn::EventLog::ForRoot().Append(record); !error.empty()) {
        std::fprintf(stderr, "error log: entry 0x%08X of %s lost: %s\n", record.code, header->Source, error.c_str());
    }
    FreeEntry(header);
}

void IoFreeErrorLogEntry(PVOID elEntry) { FreeEntry(HeaderOf(elEntry)); }
