// Event reporting.
#include "frame/events.h"

#include <cstdio>
#include <cstring>

#include "frame/globals.h"

// With the 40-byte offset and 52 two-byte units, the strings end at byte 144 of the 152-byte
// entry.
static_assert(ZYN_EVENT_STRING_OFFSET + 2 * ZYN_EVENT_TEXT_BYTES <= ZYN_EVENT_ENTRY_BYTES,
              "the strings area holds every text byte as one 16-bit unit");
// Keeps the requested entry size within the most IoAllocateErrorLogEntry accepts.
static_assert(ZYN_EVENT_ENTRY_BYTES <= ERROR_LOG_MAXIMUM_SIZE);

ULONG ZynFormatEventText(CHAR (&buffer)[ZYN_EVENT_TEXT_BYTES], const char* format, va_list arguments)
{
    ULONG count = 0;
    ULONG length;
    ULONG i;

    std::memset(buffer, 0, sizeof(buffer));
    // A count of 52 lets vsnprintf write at most 51 characters and a terminator, so a 60-character
    // text keeps only its first 51.
    std::vsnprintf(buffer, ZYN_EVENT_TEXT_CHARS + 1, format, arguments);
    buffer[ZYN_EVENT_TEXT_CHARS] = '\0';
    length = static_cast<ULONG>(std::strlen(buffer));

    // Each line feed becomes a NUL, splitting the text into strings. For "16384\nDisks\n" both
    // feeds are counted and the last byte is now NUL, giving 2; "abc\n5" gives 1 for its feed plus
    // 1 for the trailing "5".
    for (i = 0; i < length; i++) {
        if (buffer[i] == '\n') {
            buffer[i] = '\0';
            count++;
        }
    }
    // Text after the last line feed (or a text without any) is one more string.
    if (length > 0 && buffer[length - 1] != '\0') {
        count++;
    }
    return count;
}

void ZynFillEventEntry(PIO_ERROR_LOG_PACKET entry, NTSTATUS code, ULONG uniqueValue,
                       const CHAR (&text)[ZYN_EVENT_TEXT_BYTES], ULONG stringCount)
{
    PUCHAR strings = reinterpret_cast<PUCHAR>(entry) + ZYN_EVENT_STRING_OFFSET;
    ULONG i;

    entry->MajorFunctionCode = 0;
    entry->RetryCount = 0;
    entry->DumpDataSize = 0;
    entry->NumberOfStrings = static_cast<USHORT>(stringCount);
    entry->StringOffset = ZYN_EVENT_STRING_OFFSET;
    entry->EventCategory = 0;
    entry->ErrorCode = code;
    entry->UniqueErrorValue = uniqueValue;
    entry->FinalStatus = 0;
    entry->SequenceNumber = 0;

    // Each byte becomes one 16-bit unit, sign-extended as the 8-bit text is signed.
    for (i = 0; i < ZYN_EVENT_TEXT_BYTES; i++) {
        // A byte such as 0xE9 becomes 0xFFE9 rather than 0x00E9, while ASCII bytes keep their
        // value; the zeroed bytes after the text end each string.
        const SHORT unit = static_cast<SHORT>(static_cast<signed char>(text[i]));
        const USHORT bits = static_cast<USHORT>(unit);
        // Low byte first.
        strings[2 * i] = static_cast<UCHAR>(bits & 0xFF);
        strings[2 * i + 1] = static_cast<UCHAR>(bits >> 8);
    }
}

void ReportEvent(NTSTATUS code, ULONG uniqueValue, const char* format, ...)
{
    CHAR text[ZYN_EVENT_TEXT_BYTES];
    PIO_ERROR_LOG_PACKET entry;
    ULONG count;
    va_list arguments;

    va_start(arguments, format);
    count = ZynFormatEventText(text, format, arguments);
    va_end(arguments);

    // The text is already formatted here, but nothing is allocated when logging is off, the IRQL
    // is DISPATCH_LEVEL or above, or no driver object is set.
    if (ZynParameters.EnableEventLogging == 0 || KeGetCurrentIrql() >= DISPATCH_LEVEL ||
        ZynDriverObject == nullptr) {
        return;
    }
    entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ZynDriverObject, ZYN_EVENT_ENTRY_BYTES));
    if (entry == nullptr) {
        return;
    }
    ZynFillEventEntry(entry, code, uniqueValue, text, count);
    // The entry passes to the I/O manager here and is not freed by this routine.
    IoWriteErrorLogEntry(entry);
}

void ReportCoercion(NTSTATUS code, const char* name, ULONG bad, ULONG lower, ULONG upper, ULONG newValue)
{
    // Four line feeds plus the trailing value give five strings.
    ReportEvent(code, 0, "%s\n%u\n%u\n%u\n%u", name, bad, lower, upper, newValue);
}

void ReportAllocationFailure(ULONG bytes, const char* what)
{
    ReportEvent(static_cast<NTSTATUS>(ZYN_MSG_ALLOCATION_FAILED), 0, "%u\n%s\n", bytes, what);
}

void ReportVerbose(NTSTATUS code, ULONG uniqueValue, const char* text)
{
    if (ZynParameters.EnableEventLogging > 1 && text != nullptr) {
        // The 10-character prefix leaves room for 41 characters of the given text before it is
        // cut.
        ReportEvent(code, uniqueValue, " Verbose: %s", text);
    } else if (ZynParameters.EnableEventLogging != 0) {
        ReportEvent(code, uniqueValue, " ");
    }
}

void ReportCode(NTSTATUS code)
{
    if (ZynParameters.EnableEventLogging != 0) {
        ReportEvent(code, 0, " ");
    }
}
