// The catalogue formatter.
#include "msgformat.h"

#include <cstring>

namespace zynmgr {
namespace {

// Turns a numbered catalogue text into a printable byte string. The text is cut into pieces
// (literal runs, insert values and line breaks) that are then joined, with a final line break
// unless %0 was seen. Narrow and Widen convert between the manager's UTF-16 inserts and these byte
// strings one unit per byte.
constexpr std::size_t kMaxPieces = 32;

}  // namespace

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    // Exactly one byte per unit, so the reserve is the final size.
    narrow.reserve(text.size());
    for (char16_t c : text) {
        narrow.push_back(static_cast<char>(c & 0xFF));
    }
    return narrow;
}

std::u16string Widen(const std::string& text)
{
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::optional<std::string> FormatMsgId(const CatalogueEntry* catalogue, unsigned number,
                                       const std::vector<std::u16string>& inserts)
{
    // The bound check is the only guard before catalogue[number] is read.
    if (number >= kMessageCount) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return std::nullopt;
    }
    const char* text = catalogue[number].Text;
    std::vector<std::string> pieces;
    bool newline = true;
    std::size_t i = 0;
    const std::size_t length = std::strlen(text);
    // At most 32 pieces: any text after the 32nd piece is dropped, though the closing line break
    // is still added unless %0 came earlier.
    while (i < length && pieces.size() < kMaxPieces) {
        if (text[i] != '%') {
            std::size_t end = i;
            // A literal run reaches up to the next '%' or to the end, and becomes one piece.
            while (end < length && text[end] != '%') {
                ++end;
            }
            pieces.emplace_back(text + i, end - i);
            i = end;
            continue;
        }
        // An insert is '%' and one of the codes "1!s!" to "8!s!".
        if (i + 4 < length && text[i + 1] >= '1' && text[i + 1] <= '8' && std::strncmp(text + i + 2, "!s!", 3) == 0) {
            // The digit picks the insert: "%3!s!" takes inserts[2]; a digit beyond the inserts
            // given adds an empty piece.
            std::size_t index = static_cast<std::size_t>(text[i + 1] - '1');
            pieces.push_back(index < inserts.size() ? Narrow(inserts[index]) : std::string());
            i += 5;
        } else if (i + 1 < length && text[i + 1] == 'n') {
            pieces.emplace_back("\n");
            i += 2;
        } else if (i + 1 < length && text[i + 1] == '0') {
            // %0 adds no piece and may stand anywhere; it only removes the closing line break.
            newline = false;
            i += 2;
        } else {
            // A malformed code loses only its first two characters: "%1x" keeps "x". A lone
            // trailing '%' moves i past length, which ends the loop.
            i += 2;
        }
    }
    std::string joined;
    for (const std::string& piece : pieces) {
        joined += piece;
    }
    // Message 0 has an empty text, so it formats as a lone "\n".
    if (newline) {
        joined += '\n';
    }
    return joined;
}

}  // namespace zynmgr
