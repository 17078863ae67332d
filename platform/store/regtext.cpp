// The .reg text of a registry tree: parsing and formatting.
#include <cstdio>

#include "zyn/registry.h"
#include "zyn/text.h"

namespace zyn {
namespace {

// Parse accepts either header, but Format always writes kHeader.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kOldHeader = "REGEDIT4";

// A trailing '\r' is stripped so files with CRLF line ends parse. A leading '\r' is kept.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Turns the file's bytes into UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16LE (with
// its mark) is converted.
std::string DecodeFile(std::string_view bytes)
{
    // Without a byte-order mark the bytes are taken as UTF-8 as they stand.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::string(bytes.substr(3));
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        std::u16string wide;
        // Each pair of bytes is read low byte first. A final odd byte is dropped by the loop
        // bound.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            wide += static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                          static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        }
        return Utf16ToUtf8(wide);
    }
    return std::string(bytes);
}

// Reads a quoted text at text[0] (the opening quote) with \\ and \" escapes; sets *rest to what
// follows the closing quote. Answers an error text or "".
std::string ReadQuoted(std::string_view text, std::string* out, std::string_view* rest)
{
    // The scan starts at 1, past the opening quote, which callers have already seen. For the input
    // "a\"b"=1, out becomes a"b and rest becomes =1.
    out->clear();
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            *rest = text.substr(i + 1);
            return {};
        }
        if (c == '\\') {
            // A backslash at the very end, or followed by any other character, is an error rather
            // than a literal.
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                return "unknown escape in quoted text (only \\\\ and \\\" are allowed)";
            }
            ++i;
        }
        *out += text[i];
    }
    return "quoted text has no closing quote";
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Parses "xx,xx,...": two-digit hex bytes separated by commas (an empty list is allowed).
std::string ReadHexList(std::string_view text, std::vector<std::uint8_t>* bytes)
{
    // Spaces around bytes and commas are allowed because the text is trimmed at each step, so "
    // 01, 0a ,FF" gives 01 0a ff. For "012", the byte 01 is taken and then "2" fails the comma
    // check.
    bytes->clear();
    text = Trim(text);
    while (!text.empty()) {
        if (text.size() < 2 || HexDigit(text[0]) < 0 || HexDigit(text[1]) < 0) {
            return "expected two hex digits in hex data";
        }
        bytes->push_back(static_cast<std::uint8_t>(HexDigit(text[0]) << 4 | HexDigit(text[1])));
        text = Trim(text.substr(2));
        if (!text.empty()) {
            if (text.front() != ',') {
                return "expected a comma between hex bytes";
            }
            text = Trim(text.substr(1));
            if (text.empty()) {
                return "hex data ends with a comma";
            }
        }
    }
    return {};
}

// Parses the data after '=' into a value's type and bytes.
std::string ReadData(std::string_view text, RegValue* value)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '"') {
        std::string content;
        std::string_view rest;
        if (std::string error = ReadQuoted(text, &content, &rest); !error.empty()) {
            return error;
        }
        if (!Trim(rest).empty()) {
            return "unexpected text after the closing quote";
        }
        *value = RegValue::String(value->name, content);
        return {};
    }
    // At most 8 digits, so the shift never overflows 32 bits: "dword:800" gives 0x800. Spaces
    // inside the digits are rejected.
    if (text.substr(0, 6) == "dword:") {
        const std::string_view digits = text.substr(6);
        if (digits.empty() || digits.size() > 8) {
            return "dword data must have 1 to 8 hex digits";
        }
        std::uint32_t number = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                return "dword data must have 1 to 8 hex digits";
            }
            number = number << 4 | static_cast<std::uint32_t>(HexDigit(c));
        }
        *value = RegValue::Dword(value->name, number);
        return {};
    }
    // text[3] is safe to read because four characters matched. close > 12 allows at most 8 type
    // digits at positions 4 to 11. For "hex(b):01", close is 5, type is 0xb, and the list starts
    // at index 7.
    if (text.substr(0, 4) == "hex:" || text.substr(0, 4) == "hex(") {
        std::uint32_t type = kRegBinary;
        // The index of ':' in "hex:"; the list begins one character after it.
        size_t colon = 3;
        if (text[3] == '(') {
            const size_t close = text.find(')');
            if (close == std::string_view::npos || close == 4 || close > 12 || close + 1 >= text.size() ||
                text[close + 1] != ':') {
                return "malformed hex(type): prefix";
            }
            type = 0;
            for (char c : text.substr(4, close - 4)) {
                if (HexDigit(c) < 0) {
                    return "malformed hex(type): prefix";
                }
                type = type << 4 | static_cast<std::uint32_t>(HexDigit(c));
            }
            colon = close + 1;
        }
        value->type = type;
        return ReadHexList(text.substr(colon + 1), &value->data);
    }
    // "-" is the .reg mark for deleting a value.
    if (text == "-") {
        return "value deletion marks do not belong in the registry store";
    }
    return "unknown value data (expected \"text\", dword:, hex: or hex(type):)";
}

// True when a REG_SZ or REG_EXPAND_SZ value's bytes are one line of text with its final NUL,
// so it can be written in quotes and read back to the same bytes.
bool WritableAsQuoted(const RegValue& value)
{
    // Parsing quoted text always yields REG_SZ with one final NUL, so only bytes that survive that
    // round trip qualify. Data 41 00 00 00 writes as "A"; data 41 00, which has no NUL, falls
    // through to hex(1).
    if (value.type != kRegSz || value.data.size() < 2 || value.data.size() % 2 != 0) {
        return false;
    }
    const size_t units = value.data.size() / 2;
    std::u16string wide;
    for (size_t i = 0; i < units; ++i) {
        wide += static_cast<char16_t>(value.data[2 * i] | value.data[2 * i + 1] << 8);
    }
    if (wide.back() != u'\0') {
        return false;
    }
    wide.pop_back();
    for (char16_t unit : wide) {
        // An inner NUL would be lost, because AsString stops at the first one. A line break would
        // split the value's line.
        if (unit == u'\0' || unit == u'\r' || unit == u'\n') {
            return false;
        }
    }
    return Utf8ToUtf16(Utf16ToUtf8(wide)) == wide;  // no unpaired surrogates
}

// Escapes exactly the two characters that ReadQuoted un-escapes.
std::string Quote(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Breaks lines only after a comma and never after the last byte. The continuation is a backslash,
// a newline and two spaces, and the column restarts at 2. Parse trims those spaces and joins the
// pieces back into one list.
void AppendHex(std::string& out, std::string_view prefix, const std::vector<std::uint8_t>& bytes)
{
    out += prefix;
    size_t column = prefix.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
        column += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            ++column;
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    out += '\n';
}

void AppendValue(std::string& out, const RegValue& value)
{
    // The default value, whose name is "", is written as @.
    const std::string name = value.name.empty() ? "@" : Quote(value.name);
    // Only a 4-byte DWORD is written as dword:. Any other size goes to hex(4), which keeps its
    // bytes exactly.
    if (value.type == kRegDword && value.data.size() == 4) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08x", *value.AsDword());
        out += name + "=dword:" + digits + "\n";
    } else if (WritableAsQuoted(value)) {
        out += name + "=" + Quote(*value.AsString()) + "\n";
    } else if (value.type == kRegBinary) {
        AppendHex(out, name + "=hex:", value.data);
    } else {
        char prefix[24];
        // The type is written in lowercase hex, the form ReadData parses back: REG_MULTI_SZ gives
        // hex(7) and REG_QWORD gives hex(b).
        std::snprintf(prefix, sizeof prefix, "=hex(%x):", value.type);
        AppendHex(out, name + prefix, value.data);
    }
}

}  // namespace

// Blank lines and ';' lines are skipped everywhere, even before the header. A repeated [key]
// section continues the same key, because CreateKey finds the existing one.
RegResult RegistryTree::Parse(std::string_view bytes, const std::string& fileName, RegistryTree* tree)
{
    *tree = RegistryTree();
    const std::string text = DecodeFile(bytes);
    auto fail = [&](size_t line, const std::string& what) {
        return RegResult{RegStatus::BadFile, fileName + ":" + std::to_string(line) + ": " + what};
    };
    bool headerSeen = false;
    std::string currentKey;
    size_t position = 0;
    size_t lineNumber = 0;
    auto nextLine = [&]() {
        size_t end = text.find('\n', position);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line(Trim(std::string_view(text).substr(position, end - position)));
        position = end + 1;
        ++lineNumber;
        return line;
    };
    while (position < text.size()) {
        std::string line = nextLine();
        // Kept before any continuation lines are read, so an error in a multi-line hex value
        // reports the line where the value began.
        const size_t firstLine = lineNumber;
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (!headerSeen) {
            if (line != kHeader && line != kOldHeader) {
                return fail(firstLine, "expected the header line \"" + std::string(kHeader) + "\"");
            }
            headerSeen = true;
            continue;
        }
        if (line.front() == '[') {
            // The ']' must be the last character of the trimmed line. Anything after it is an
            // error.
            const size_t close = line.rfind(']');
            if (close == std::string::npos || close != line.size() - 1) {
                return fail(firstLine, "key line has no closing bracket");
            }
            const std::string path = line.substr(1, close - 1);
            // "[-...]" is the .reg mark for deleting a key.
            if (!path.empty() && path.front() == '-') {
                return fail(firstLine, "key deletion marks do not belong in the registry store");
            }
            bool created = false;
            const RegKey* key = tree->CreateKey(path, &created);
            if (key == nullptr) {
                return fail(firstLine, "bad key path \"" + path + "\"");
            }
            // Stores the key's path as first created, so that later value lines land in that same
            // key.
            currentKey = key->path;
            continue;
        }
        if (line.front() != '"' && line.front() != '@') {
            return fail(firstLine, "expected a key in brackets or a value (\"Name\"= or @=)");
        }
        if (currentKey.empty()) {
            return fail(firstLine, "value before the first key");
        }
        RegValue value;
        std::string_view rest = line;
        if (line.front() == '@') {
            rest.remove_prefix(1);
        } else if (std::string error = ReadQuoted(line, &value.name, &rest); !error.empty()) {
            return fail(firstLine, error);
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=') {
            return fail(firstLine, "expected = after the value name");
        }
        std::string data(Trim(rest.substr(1)));
        // A hex list continues on the next line after a trailing backslash.
        while (data.substr(0, 3) == "hex" && !data.empty() && data.back() == '\\' && position < text.size()) {
            data.pop_back();
            data += nextLine();
        }
        if (std::string error = ReadData(data, &value); !error.empty()) {
            return fail(firstLine, error);
        }
        // currentKey came from CreateKey, so it is a valid path and the result can be ignored.
        tree->SetValue(currentKey, value);
    }
    return {};
}

std::string RegistryTree::Format() const
{
    std::string out(kHeader);
    out += '\n';
    // keys_ is ordered by its sort key, which puts every parent before its children.
    for (const auto& [sortKey, key] : keys_) {
        out += "\n[" + key.path + "]\n";
        for (const RegValue& value : key.values) {
            AppendValue(out, value);
        }
    }
    return out;
}

}  // namespace zyn
