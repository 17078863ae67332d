// The event log file: framed binary records appended by any number of processes.
#include "zyn/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "filelock.h"
#include "zyn/root.h"

namespace zyn {
namespace {

// Put writes the low byte first, so the bytes stored in the file read as the existing comment
// shows.
constexpr std::uint32_t kMagic = 0x5456455A;  // "ZEVT" in the file
// The header is magic 4, length 4, time 8, code 4, unique value 4, type 2, category 2, flags 2,
// string count 2, source size 2, zero 2 and raw size 4 bytes, which is 40.
constexpr size_t kHeaderSize = 40;
constexpr size_t kTrailerSize = 4;
// Caps one whole record, header and trailer included, at 1 MiB; Encode refuses larger records and
// Decode treats larger lengths as damage.
constexpr size_t kMaximumRecord = 1 << 20;
constexpr std::uint16_t kFlagFromDriver = 1;

constexpr std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Table-driven reflected CRC-32, seeded with all ones and inverted at the end; it covers the
// header and body, so any changed byte before the trailer fails Decode.
std::uint32_t Crc32(const std::uint8_t* data, size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Writes value little-endian in size bytes, truncating higher bytes.
void Put(std::string& out, std::uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
}

// Reads size bytes little-endian, walking from the last byte down so the first byte ends up
// lowest.
std::uint64_t Get(const std::uint8_t* data, size_t size)
{
    std::uint64_t value = 0;
    for (size_t i = size; i-- > 0;) {
        value = value << 8 | data[i];
    }
    return value;
}

// Encodes one record; answers "" or why it cannot be stored.
std::string Encode(const EventRecord& record, std::string* out)
{
    // Counts that do not fit their 2-byte header fields are refused before anything is built.
    if (record.source.size() > 0xFFFF || record.strings.size() > 0xFFFF) {
        return "event source or string list too long";
    }
    std::string body;
    body += record.source;
    for (const std::string& text : record.strings) {
        // A string with an embedded NUL is cut at that NUL so that Decode can split the strings on
        // NUL again.
        body.append(text.c_str());  // a string ends at its first NUL
        body += '\0';
    }
    body.append(reinterpret_cast<const char*>(record.rawData.data()), record.rawData.size());
    // For source "App", strings "a" and "bc" and no raw data, the body is 3 + 2 + 3 = 8 bytes and
    // length is 40 + 8 + 4 = 52.
    const size_t length = kHeaderSize + body.size() + kTrailerSize;
    if (length > kMaximumRecord) {
        return "event record too large";
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(record.time.time_since_epoch()).count();
    out->clear();
    Put(*out, kMagic, 4);
    Put(*out, length, 4);
    Put(*out, static_cast<std::uint64_t>(micros), 8);
    Put(*out, record.code, 4);
    Put(*out, record.uniqueValue, 4);
    Put(*out, record.type, 2);
    Put(*out, record.category, 2);
    Put(*out, record.fromDriver ? kFlagFromDriver : 0, 2);
    Put(*out, record.strings.size(), 2);
    Put(*out, record.source.size(), 2);
    Put(*out, 0, 2);
    Put(*out, record.rawData.size(), 4);
    *out += body;
    // The CRC covers everything written so far, header and body, and is appended as the 4-byte
    // trailer.
    Put(*out, Crc32(reinterpret_cast<const std::uint8_t*>(out->data()), out->size()), 4);
    return {};
}

// Decodes the record at data if it is whole and sound; answers its length, or 0.
size_t Decode(const std::uint8_t* data, size_t available, EventRecord* record)
{
    // Anything not starting with the magic is rejected cheaply, before the length or CRC is
    // trusted.
    if (available < kHeaderSize + kTrailerSize || Get(data, 4) != kMagic) {
        return 0;
    }
    const size_t length = Get(data + 4, 4);
    if (length < kHeaderSize + kTrailerSize || length > kMaximumRecord || length > available ||
        Crc32(data, length - kTrailerSize) != Get(data + length - kTrailerSize, 4)) {
        return 0;
    }
    const size_t stringCount = Get(data + 30, 2);
    const size_t sourceBytes = Get(data + 32, 2);
    const size_t rawBytes = Get(data + 36, 4);
    const size_t bodyEnd = length - kTrailerSize;
    // Guarantees stringsEnd below is no smaller than the start of the strings, so the memchr range
    // cannot underflow.
    if (kHeaderSize + sourceBytes + rawBytes > bodyEnd) {
        return 0;
    }
    EventRecord decoded;
    decoded.time = std::chrono::system_clock::time_point(
        std::chrono::microseconds(static_cast<std::int64_t>(Get(data + 8, 8))));
    decoded.code = static_cast<std::uint32_t>(Get(data + 16, 4));
    decoded.uniqueValue = static_cast<std::uint32_t>(Get(data + 20, 4));
    decoded.type = static_cast<std::uint16_t>(Get(data + 24, 2));
    decoded.category = static_cast<std::uint16_t>(Get(data + 26, 2));
    decoded.fromDriver = (Get(data + 28, 2) & kFlagFromDriver) != 0;
    const char* text = reinterpret_cast<const char*>(data);
    decoded.source.assign(text + kHeaderSize, sourceBytes);
    size_t position = kHeaderSize + sourceBytes;
    const size_t stringsEnd = bodyEnd - rawBytes;
    for (size_t i = 0; i < stringCount; ++i) {
        // Each string must end with a NUL before the raw data starts; a string running into the
        // raw bytes makes the record unsound.
        const void* nul = std::memchr(text + position, '\0', stringsEnd - position);
        if (nul == nullptr) {
            return 0;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - text);
        decoded.strings.emplace_back(text + position, end - position);
        position = end + 1;
    }
    // The strings must fill their region exactly; leftover bytes before the raw data mean the
    // counts disagree with the body.
    if (position != stringsEnd) {
        return 0;
    }
    decoded.rawData.assign(data + stringsEnd, data + bodyEnd);
    *record = std::move(decoded);
    return length;
}

std::string ErrorText(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

std::uint16_t EventTypeFromCode(std::uint32_t code)
{
    // The top two bits of the code pick the type: for example 0xC0000001 >> 30 = 3 is an error,
    // 0x80000005 gives 2 for a warning, and 0 or 1 are information.
    switch (code >> 30) {
    case 3:
        return kEventError;
    case 2:
        return kEventWarning;
    default:
        return kEventInformation;
    }
}

EventLog::EventLog(std::string filePath) : filePath_(std::move(filePath)) {}

// The path comes from RootFile, so every EventLog::ForRoot shares one file.
EventLog EventLog::ForRoot() { return EventLog(RootFile(kEventLogFileName)); }

std::string EventLog::Append(const EventRecord& record)
{
    std::string bytes;
    // Encoding happens before any file work, so an oversized record never creates directories or
    // opens the log.
    if (std::string error = Encode(record, &bytes); !error.empty()) {
        return error;
    }
    if (std::string error = MakeParentDirectories(filePath_); !error.empty()) {
        return error;
    }
    // O_APPEND makes each write land at the current end of file even when other processes append
    // concurrently.
    const int fd = open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        return ErrorText("cannot open", filePath_, errno);
    }
    std::string error;
    {
        // One write per record under the lock: readers never see a record half written and
        // appenders never interleave.
        FileLock lock(fd, FileLock::Exclusive, filePath_);
        error = lock.error();
        if (error.empty()) {
            error = WriteAll(fd, bytes.data(), bytes.size(), filePath_);
        }
    }
    close(fd);
    return error;
}

std::string EventLog::ReadAll(std::vector<EventRecord>* records, std::size_t* damaged) const
{
    std::uint64_t next = 0;
    return ReadFrom(0, records, &next, damaged);
}

std::string EventLog::ReadFrom(std::uint64_t from, std::vector<EventRecord>* records, std::uint64_t* next,
                               std::size_t* damaged) const
{
    // Outputs are reset first, so a missing file yields no records, next equal to from, zero
    // damage and no error.
    records->clear();
    *next = from;
    if (damaged != nullptr) {
        *damaged = 0;
    }
    std::string text;
    {
        const int fd = open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno == ENOENT ? std::string() : ErrorText("cannot open", filePath_, errno);
        }
        FileLock lock(fd, FileLock::Shared, filePath_);
        std::string error = lock.error();
        char buffer[65536];
        // The whole file from offset from onward is read under the shared lock, so no appender can
        // add a record mid-read.
        for (off_t offset = static_cast<off_t>(from); error.empty();) {
            const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                error = ErrorText("cannot read", filePath_, errno);
            } else if (got == 0) {
                break;
            } else {
                text.append(buffer, static_cast<size_t>(got));
                offset += got;
            }
        }
        close(fd);
        if (!error.empty()) {
            return error;
        }
    }
    // text holds the file from byte `from` on.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    size_t position = 0;
    while (position < text.size()) {
        EventRecord record;
        if (size_t length = Decode(data + position, text.size() - position, &record); length != 0) {
            records->push_back(std::move(record));
            position += length;
            *next = from + position;
            continue;
        }
        // Damaged or torn: look for the next sound record.
        if (damaged != nullptr) {
            ++*damaged;
        }
        size_t probe = position + 1;
        for (; probe < text.size(); ++probe) {
            // Only offsets whose byte matches the magic's first stored byte are fully decoded,
            // which keeps the scan cheap.
            if (data[probe] == 'Z' && Decode(data + probe, text.size() - probe, &record) != 0) {
                break;
            }
        }
        position = probe;
    }
    return {};
}

std::string EventLog::Clear()
{
    // No O_CREAT: clearing a log that does not exist succeeds without creating it.
    const int fd = open(filePath_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? std::string() : ErrorText("cannot open", filePath_, errno);
    }
    std::string error;
    {
        FileLock lock(fd, FileLock::Exclusive, filePath_);
        error = lock.error();
        // Truncation happens under the exclusive lock, so readers holding the shared lock see
        // either the whole old log or an empty one.
        if (error.empty() && ftruncate(fd, 0) != 0) {
            error = ErrorText("cannot truncate", filePath_, errno);
        }
    }
    close(fd);
    return error;
}

}  // namespace zyn
