// Event reporting: entries of the driver's message table written to the system event log.
//
// Every report goes through ReportEvent. It formats its arguments into one 8-bit text of at most
// 51 characters, splits it into insertion strings at each line feed, and writes a 152-byte
// error-log entry for ZynDriverObject. Reporting never fails its caller: with EnableEventLogging
// 0, at DISPATCH_LEVEL or above, or when no entry is available, the event is dropped.
// Callable from any thread at any IRQL; holds no lock.
#pragma once

#include <cstdarg>

#include "frame/messages.h"
#include "km/kernel.h"

// Characters of formatted text an event carries; longer texts are cut.
inline constexpr ULONG ZYN_EVENT_TEXT_CHARS = 51;
// Bytes of the text buffer: the text, its terminator, and the bytes copied into an entry.
inline constexpr ULONG ZYN_EVENT_TEXT_BYTES = 52;
// Bytes of one error-log entry of the driver.
inline constexpr UCHAR ZYN_EVENT_ENTRY_BYTES = 152;
// Byte offset of the insertion strings in an entry.
inline constexpr USHORT ZYN_EVENT_STRING_OFFSET = 40;

// Writes one event: format and arguments give its insertion strings, separated by line feeds.
void ReportEvent(NTSTATUS code, ULONG uniqueValue, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports a replaced parameter: its name, the bad value, the legal bounds and the new value.
void ReportCoercion(NTSTATUS code, const char* name, ULONG bad, ULONG lower, ULONG upper, ULONG newValue);

// Reports a failed allocation (event 0xC0070055): its size in bytes and what it was for.
void ReportAllocationFailure(ULONG bytes, const char* what);

// Reports an event whose one string is " Verbose: <text>" when EnableEventLogging is above 1
// and a text is given, and a single space otherwise.
void ReportVerbose(NTSTATUS code, ULONG uniqueValue, const char* text);

// Reports an event whose text takes no insertion (a single-space string).
void ReportCode(NTSTATUS code);

// Formats an event's text into buffer (zeroed first, at most 51 characters and a terminator),
// turns each line feed into a NUL and returns the number of strings: the line feeds, plus one
// when text follows the last of them.
ULONG ZynFormatEventText(CHAR (&buffer)[ZYN_EVENT_TEXT_BYTES], const char* format, va_list arguments);

// Fills a zeroed entry of ZYN_EVENT_ENTRY_BYTES: the header, then the 52 text bytes at offset
// 40, each sign-extended to one 16-bit unit.
void ZynFillEventEntry(PIO_ERROR_LOG_PACKET entry, NTSTATUS code, ULONG uniqueValue,
                       const CHAR (&text)[ZYN_EVENT_TEXT_BYTES], ULONG stringCount);
