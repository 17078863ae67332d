// The event log: the machine root's append-only file of events ("eventlog.dat"), and the
// rendering of an event's text from its message template.
//
// Each entry is one binary record, appended with one write() on an O_APPEND descriptor under an
// exclusive flock, so concurrent writers in several processes never interleave. Records are
// framed (magic, length, CRC-32): a reader skips a torn or damaged record and finds the next
// good one, and a torn last record (a writer that died mid-write) is simply not returned.
//
// Record layout, little-endian:
//   u32 magic "ZEVT"   u32 record length (all of it, CRC included)
//   i64 time, microseconds since 1970-01-01 UTC
//   u32 event code     u32 unique value
//   u16 event type     u16 category     u16 flags (1: written by a driver's error log)
//   u16 string count   u16 source bytes u16 reserved    u32 raw data bytes
//   source (UTF-8), each string (UTF-8, NUL-terminated), raw data, u32 CRC-32 of all before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyn {

// The event log file's name inside the machine root.
inline constexpr const char* kEventLogFileName = "eventlog.dat";

// Event types, as the Win32 event log numbers them.
inline constexpr std::uint16_t kEventError = 0x0001;
inline constexpr std::uint16_t kEventWarning = 0x0002;
inline constexpr std::uint16_t kEventInformation = 0x0004;

// The type of a driver's entry, from the severity bits of its NTSTATUS-style code (3 error,
// 2 warning, 1 and 0 information).
std::uint16_t EventTypeFromCode(std::uint32_t code);

struct EventRecord {
    std::chrono::system_clock::time_point time;  // UTC; microsecond resolution in the file
    std::string source;                          // driver name ("ZynCache") or event source ("ZynIfc")
    std::uint32_t code = 0;                      // message code (event identifier)
    std::uint32_t uniqueValue = 0;               // the driver's unique error value; 0 otherwise
    std::uint16_t type = kEventInformation;
    std::uint16_t category = 0;
    bool fromDriver = false;               // an error-log entry: %1 of its text is the source name
    std::vector<std::string> strings;      // insertion strings, UTF-8
    std::vector<std::uint8_t> rawData;     // the raw error-log packet for driver entries, or data

    bool operator==(const EventRecord&) const = default;
};

// The event log over one file. Cheap to make; holds no open file between calls.
class EventLog {
public:
    explicit EventLog(std::string filePath);
    // The event log of the machine root in force (RootFile(kEventLogFileName)).
    static EventLog ForRoot();

    const std::string& FilePath() const { return filePath_; }

    // Appends one entry (creating the file and its directory when absent). Answers an empty
    // string, or an error text naming the file.
    std::string Append(const EventRecord& record);
    // Reads every whole entry in order. Damaged or torn records are skipped; damaged counts them
    // when given. An absent file is an empty log. Answers an empty string or an error text.
    std::string ReadAll(std::vector<EventRecord>* records, std::size_t* damaged = nullptr) const;
    // Reads the entries from byte offset from on (0: all) and sets *next to where the next read
    // should start (after the last whole entry), so a viewer can follow the log.
    std::string ReadFrom(std::uint64_t from, std::vector<EventRecord>* records, std::uint64_t* next,
                         std::size_t* damaged = nullptr) const;
    // Empties the log.
    std::string Clear();

private:
    std::string filePath_;
};

// Fills a message template as the event viewer does: %1..%99 take inserts[0..98], %% is %,
// %n a line break (\r\n), %r a carriage return, %t a tab, %b a space, %. a full stop, %! an
// exclamation mark, %0 ends the text there. A %k!fmt! printf-style suffix is dropped (inserts
// are text). An insertion number with no insert is kept as it stands ("%7"). The template's own
// line breaks are kept.
std::string RenderMessage(std::string_view text, const std::vector<std::string>& inserts);
// Renders an event: for a driver's entry, %1 is the source name and the strings are %2 onward;
// for other sources the strings are %1 onward.
std::string RenderEvent(std::string_view text, const EventRecord& record);

}  // namespace zyn
