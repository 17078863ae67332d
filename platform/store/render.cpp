// Rendering an event's text from its message template and insertion strings.
#include "zyn/eventlog.h"

namespace zyn {

// Copies text while expanding %1 to %99 from inserts and the %-escapes below. Inserted text is
// never scanned again, so an insert containing "%2" appears literally.
std::string RenderMessage(std::string_view text, const std::vector<std::string>& inserts)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A % as the very last character is copied as it is.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = text[i + 1];
        if (next >= '1' && next <= '9') {
            const size_t start = i;
            size_t number = static_cast<size_t>(next - '0');
            i += 2;
            // At most two digits are read, so "%100" is insert 10 followed by a literal '0'.
            if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                number = number * 10 + static_cast<size_t>(text[i] - '0');
                ++i;
            }
            if (i < text.size() && text[i] == '!') {
                // A printf-style format: inserts are text, so it is dropped.
                if (const size_t close = text.find('!', i + 1); close != std::string_view::npos) {
                    i = close + 1;
                }
            }
            // The number is at least 1 here. A number beyond the insert count leaves "%N" and any
            // format in the output unchanged: "%3" with two inserts stays "%3".
            if (number <= inserts.size()) {
                out += inserts[number - 1];
            } else {
                out += text.substr(start, i - start);
            }
            continue;
        }
        i += 2;
        switch (next) {
        // %0 ends the message, dropping everything after it.
        case '0':
            return out;
        case 'n':
            out += "\r\n";
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'b':
            out += ' ';
            break;
        case '%':
        case '.':
        case '!':
            out += next;
            break;
        // An unknown escape such as %q is kept as both characters.
        default:
            out += '%';
            out += next;
            break;
        }
    }
    return out;
}

std::string RenderEvent(std::string_view text, const EventRecord& record)
{
    if (!record.fromDriver) {
        return RenderMessage(text, record.strings);
    }
    // For driver entries the source becomes %1, which shifts the record's own strings to %2
    // onward.
    std::vector<std::string> inserts;
    inserts.reserve(record.strings.size() + 1);
    inserts.push_back(record.source);
    inserts.insert(inserts.end(), record.strings.begin(), record.strings.end());
    return RenderMessage(text, inserts);
}

}  // namespace zyn
