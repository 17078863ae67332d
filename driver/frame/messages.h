// The driver's message table: the codes of its event-log entries and their English texts.
//
// %1 of every text is the driver's name, filled in by whoever renders the entry; the driver
// supplies %2 onward as insertion strings. The codes follow the NTSTATUS layout: severity in the
// top two bits (1 informational, 2 warning, 3 error), facility 7, message numbers 0x52 to 0x5F.
//
// This header is plain C++ (no kernel types) so user-mode tools can render entries with it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t ZYN_MSG_STARTED = 0x40070052;           // driver started
inline constexpr std::uint32_t ZYN_MSG_MEMORY_CHANGED = 0x4007005F;    // installed memory changed
inline constexpr std::uint32_t ZYN_MSG_IMPROPER_SHUTDOWN = 0x80070053; // previous run not torn down
inline constexpr std::uint32_t ZYN_MSG_COERCED_MINIMUM = 0x8007005C;   // parameter raised to its minimum
inline constexpr std::uint32_t ZYN_MSG_COERCED_MAXIMUM = 0x8007005D;   // parameter lowered to its maximum
inline constexpr std::uint32_t ZYN_MSG_ALLOCATION_FAILED = 0xC0070055; // a start-up allocation failed
inline constexpr std::uint32_t ZYN_MSG_INSUFFICIENT_RAM = 0xC0070056;  // too little installed memory
inline constexpr std::uint32_t ZYN_MSG_SYSTEM_ERROR = 0xC0070058;      // unrecoverable error, verbose text
inline constexpr std::uint32_t ZYN_MSG_COERCED_DEFAULT = 0xC0070059;   // parameter replaced by its default
inline constexpr std::uint32_t ZYN_MSG_CPU_UNSUPPORTED = 0xC007005E;   // processor lacks PAE or TSC

// One message of the table.
struct ZynMessage {
    std::uint32_t Code;  // event code
    const char* Text;    // English text with %1.. insertions, lines ending in \r\n
};

// The whole table, in code order; count receives the number of messages.
const ZynMessage* ZynMessageTable(std::size_t* count);

// Returns the text of a message code, or null when the table has no such code.
const char* ZynMessageText(std::uint32_t code);

// Returns the severity of a code (its top two bits): 0 success, 1 informational, 2 warning, 3 error.
constexpr std::uint32_t ZynMessageSeverity(std::uint32_t code) { return code >> 30; }

// Returns the name of a severity as event viewers show it ("Information", "Warning", "Error").
const char* ZynSeverityName(std::uint32_t severity);
