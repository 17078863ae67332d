// Rendering of event-log entries.
#include "eventtext.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "frame/messages.h"
#include "ifcmessages.h"

namespace zyn::tools {
namespace {

// The message text of an entry's code, or null when its source has no table holding it.
const char* MessageTemplate(const EventRecord& record)
{
    // Only two sources have message tables: driver entries of ZynCache and non-driver entries of
    // ZynIfc. Any other pairing falls back to the raw rendering in EventMessage.
    if (record.fromDriver && record.source == "ZynCache") {
        return ZynMessageText(record.code);
    }
    if (!record.fromDriver && record.source == "ZynIfc") {
        return ZynIfcMessageText(record.code);
    }
    return nullptr;
}

// Drops carriage returns, the spaces that end lines, and trailing line breaks.
std::string Tidy(const std::string& text)
{
    // Spaces just before each line break are dropped, so "a  \r\nb \n\n" becomes "a\nb".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            while (!out.empty() && out.back() == ' ') {
                out.pop_back();
            }
        }
        out.push_back(c);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

// Renders the code's template with the record when a template exists. Otherwise it names the code
// in hex and the source, and lists each insert string quoted on its own line.
std::string EventMessage(const EventRecord& record)
{
    if (const char* text = MessageTemplate(record)) {
        return Tidy(RenderEvent(text, record));
    }
    char code[16];
    // A code of 42 prints as 0x0000002A, ten characters inside the 16-byte buffer.
    std::snprintf(code, sizeof(code), "0x%08X", record.code);
    std::string out = std::string("(no message text for event ") + code + " of " + record.source + ")";
    for (const std::string& s : record.strings) {
        out += "\n\"" + s + "\"";
    }
    return out;
}

const char* EventSeverity(const EventRecord& record)
{
    // Driver entries take the severity encoded in their code; other entries go by their type, and
    // anything that is not an error or a warning shows as Information.
    if (record.fromDriver) {
        return ZynSeverityName(ZynMessageSeverity(record.code));
    }
    switch (record.type) {
    case kEventError:
        return "Error";
    case kEventWarning:
        return "Warning";
    default:
        return "Information";
    }
}

std::string EventTime(const EventRecord& record)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(record.time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    // Times before the epoch give a negative remainder, and borrowing one second keeps the
    // fraction within 0 to 999999: -1500000 µs becomes -2 s and .500000.
    long fraction = static_cast<long>(micros % 1000000);
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::tm utc = {};
    // gmtime_r renders the time as UTC.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
    // The fraction is appended as six digits right after the seconds that strftime wrote.
    std::snprintf(text + n, sizeof(text) - n, ".%06ld", fraction);
    return text;
}

std::string FormatEventBlock(const EventRecord& record)
{
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", record.code);
    std::string out = EventTime(record) + "  " + record.source + "  " + code + "  " + EventSeverity(record) + "\n";
    std::string message = EventMessage(record);
    std::size_t start = 0;
    // Using <= means an empty message still gives one indented empty line; "a\nb" becomes the
    // lines "  a" and "  b".
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string::npos) {
            end = message.size();
        }
        out += "  " + message.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

}  // namespace zyn::tools
