// CSV log files of the live dataset.
#include "model/csvlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "model/numberformat.h"

namespace {

// Longest piece written at once; a longer one is cut.
constexpr size_t kPieceLimit = 1023;

std::string Map(const tPathMapper& mapper, const std::string& path)
{
    return mapper ? mapper(path) : path;
}

// Returns whether a file of that name is there: it opens for reading, or the name exists but
// cannot be opened (an unreadable file, a dangling link), so a log never truncates or writes
// through one. The open does not wait for a writer of a pipe.
bool FileIsThere(const std::string& hostPath)
{
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat info;
    return ::lstat(hostPath.c_str(), &info) == 0;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string LogFileNameFor(const std::string& base, int n)
{
    return base + StringPrintf("_%06d", n) + ".csv";
}

std::string ProbeLogFileName(const std::string& base, const tPathMapper& mapper)
{
    int n = 0;
    std::string name = LogFileNameFor(base, n);
    while (n < INT_MAX && FileIsThere(Map(mapper, name))) {
        n += 1;
        name = LogFileNameFor(base, n);
    }
    return name;
}

std::string ParametersFileNameFor(const std::string& logName)
{
    std::string stem = logName;
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".csv") == 0) {
        stem.resize(stem.size() - 4);
    }
    return stem + "_parameters.txt";
}

std::string LogBaseFromChosenName(const std::string& chosen)
{
    const size_t slash = chosen.find_last_of("/\\");
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = chosen.rfind('.');
    if (dot == std::string::npos || dot < nameStart) {
        return chosen;
    }
    return chosen.substr(0, dot);
}

tCsvLogWriter::~tCsvLogWriter()
{
    Close();
}

bool tCsvLogWriter::Create(const std::string& hostPath)
{
    Close();
    m_fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_fd >= 0;
}

void tCsvLogWriter::WritePiece(char separator, const std::string& text)
{
    std::string piece;
    piece.reserve(text.size() + 3);
    if (separator != 0) {
        piece.push_back(separator);
    }
    piece.push_back('"');
    piece += text;
    piece.push_back('"');
    if (piece.size() > kPieceLimit) {
        piece.resize(kPieceLimit);
    }
    // A failed write loses the piece; the log carries on, as a full disk would leave it.
    WriteAll(m_fd, piece.data(), piece.size());
}

void tCsvLogWriter::WriteHeader(const std::vector<std::unique_ptr<iStatItem>>& items, int count)
{
    if (!IsOpen()) {
        return;
    }
    for (int i = 0; i < count && static_cast<size_t>(i) < items.size(); ++i) {
        WritePiece(i == 0 ? 0 : ',', items[static_cast<size_t>(i)]->Name());
    }
}

void tCsvLogWriter::WriteRow(const std::vector<std::unique_ptr<iStatItem>>& items, int count)
{
    if (!IsOpen()) {
        return;
    }
    for (int i = 0; i < count && static_cast<size_t>(i) < items.size(); ++i) {
        WritePiece(i == 0 ? '\n' : ',', items[static_cast<size_t>(i)]->ValueText(kFormatPlain, 0));
    }
}

bool tCsvLogWriter::Close()
{
    if (m_fd < 0) {
        return false;
    }
    ::close(m_fd);
    m_fd = -1;
    return true;
}

bool WriteParametersFile(const std::string& hostPath, const std::vector<tParameterEntry>& entries)
{
    std::string text = "Name\tValue\tHexValue\r\n";
    for (const tParameterEntry& entry : entries) {
        text += entry.name;
        text += '\t';
        text += entry.item->ValueText(kFormatPlain, 0);
        text += '\t';
        text += entry.item->HexText();
        text += "\r\n";
    }
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, text.data(), text.size());
    return ::close(fd) == 0 && written;
}
