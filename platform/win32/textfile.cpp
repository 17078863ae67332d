// Wide text files: the whole file is decoded at open, then handed out line by line.
#include "um/textfile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "handles.h"
#include "zyn/text.h"

// Heap object returned by OpenTextFileW; the caller owns it until CloseTextFileW deletes it.
struct TextFileW {
    std::u16string Text;       // decoded text, "\r\n" already turned into "\n"
    std::size_t Position = 0;  // next unit to read
};

namespace {

// Decodes the bytes of a file: UTF-16LE by default, UTF-8 after its mark, UTF-16BE after its mark.
std::u16string Decode(const std::string& bytes)
{
    // Reads bytes as unsigned so that marks such as 0xEF compare correctly where char is signed.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        return zyn::Utf8ToUtf16(std::string_view(bytes).substr(3));
    }
    // Without a mark, the bytes are taken as UTF-16LE; an FF FE mark is skipped and needs no flag,
    // since little-endian is the default.
    bool bigEndian = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
    std::size_t start = bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || bigEndian) ? 2 : 0;
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // A trailing odd byte is dropped because i + 1 < size stops before half a unit; 5 bytes after
    // no mark give 2 units.
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
        text.push_back(bigEndian ? static_cast<char16_t>(byte(i) << 8 | byte(i + 1))
                                 : static_cast<char16_t>(byte(i + 1) << 8 | byte(i)));
    }
    return text;
}

}  // namespace

TextFileW* OpenTextFileW(LPCWSTR fileName)
{
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::ifstream stream(zynwin::LinuxPath(fileName), std::ios::binary);
    if (!stream) {
        // errno 0 is reported as a missing file rather than as success.
        zynwin::SetLastErrorFromErrno(errno == 0 ? ENOENT : errno);
        return nullptr;
    }
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    auto* file = new (std::nothrow) TextFileW;
    if (file == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::u16string decoded = Decode(bytes);
    file->Text.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays in the text.
        if (decoded[i] == u'\r' && i + 1 < decoded.size() && decoded[i + 1] == u'\n') {
            continue;
        }
        file->Text.push_back(decoded[i]);
    }
    // Clears the last error on success.
    SetLastError(ERROR_SUCCESS);
    return file;
}

LPWSTR ReadTextLineW(TextFileW* file, LPWSTR buffer, int count)
{
    // A count below 2 leaves no room for one unit plus the terminator. At the end of the text this
    // returns nullptr, which ends a caller's read loop.
    if (file == nullptr || buffer == nullptr || count < 2 || file->Position >= file->Text.size()) {
        return nullptr;
    }
    int written = 0;
    // Copies at most count - 1 units and stops after an LF, so the line end stays in the buffer
    // and a long line continues on the next call.
    while (written < count - 1 && file->Position < file->Text.size()) {
        char16_t c = file->Text[file->Position++];
        buffer[written++] = c;
        if (c == u'\n') {
            break;
        }
    }
    buffer[written] = 0;
    return buffer;
}

void CloseTextFileW(TextFileW* file) { delete file; }
