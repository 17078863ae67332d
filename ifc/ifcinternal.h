// Parts of ZynIfc shared between its source files and its tests; not exported.
#pragma once

#include <string>
#include <string_view>

#include "ZynIfc.h"

namespace zynifc {

// Builds the table of drive kinds from GetLogicalDrives: every drive it reports is "not yet
// examined", A and B never pass. Runs when the library is loaded; tests run it again after
// changing the machine's volumes.
void BuildDriveTable();

// Whether a name lies on a local NTFS drive: its upper-cased first character is a drive letter
// whose volume reports a file system beginning with NTFS (examined once per drive).
bool NameOnLocalNtfsDrive(const WCHAR* name);

// The number of units of a NUL-terminated name, without the NUL.
std::size_t NameLength(const WCHAR* name);

// Every block the library hands out or keeps comes from here (free with std::free): zeroed when
// asked, null when memory runs out or the test hook below says so.
void* Allocate(std::size_t bytes, bool zeroed);
// Test hook: the nth call of Allocate from now on fails (1 is the next one); 0 turns it off.
void FailAllocationNth(unsigned nth);

}  // namespace zynifc
