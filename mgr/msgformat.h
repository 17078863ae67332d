// The catalogue formatter: a message's text with its inserts filled, as the manager prints it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"

namespace zynmgr {

// Formats message number of the catalogue with inserts (%1!s! takes inserts[0]). Inserts are
// narrowed by keeping the low byte of each unit; a missing insert inserts nothing; %n is a line
// break; a text without %0 gets a line break appended; a '%' before any other character drops
// both. Empty (with ERROR_MR_MID_NOT_FOUND as the last error) for a number not in the catalogue.
std::optional<std::string> FormatMsgId(const CatalogueEntry* catalogue, unsigned number,
                                       const std::vector<std::u16string>& inserts);

// Narrows a wide text by keeping the low byte of each unit.
std::string Narrow(const std::u16string& text);
// Widens a narrow text byte by byte.
std::u16string Widen(const std::string& text);

}  // namespace zynmgr
