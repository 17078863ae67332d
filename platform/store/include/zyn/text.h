// UTF-8 <-> UTF-16 conversion for the stores and the platform layers above them.
//
// Invalid input (bad UTF-8 sequences, unpaired surrogates) becomes U+FFFD; neither direction fails.
#pragma once

#include <string>
#include <string_view>

namespace zyn {

// Converts UTF-8 text to UTF-16.
std::u16string Utf8ToUtf16(std::string_view text);
// Converts UTF-16 text to UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);
// Lower-cases the ASCII letters of a name; registry names compare through it.
std::string FoldName(std::string_view name);

}  // namespace zyn
