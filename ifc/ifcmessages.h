// The message table of the client library's event source "ZynIfc": the codes of its event-log
// entries and their English texts (insertion strings are %1 onward).
#pragma once

#include <cstdint>

inline constexpr std::uint32_t ZYNIFC_MSG_NO_DEFAULT_LIST = 0x80070001;    // default list not located
inline constexpr std::uint32_t ZYNIFC_MSG_DEFAULT_LIST_FAILED = 0x80070002;  // default list not loaded

// Returns the text of a message code of the "ZynIfc" source, or null when it has none.
const char* ZynIfcMessageText(std::uint32_t code);
