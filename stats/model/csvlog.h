// CSV log files of the live dataset: names, the log writer and the parameters file.
//
// A log is single-byte text with no byte-order mark. The header is each item's name in double
// quotes, separated by commas, with no line end after it. Each sample appends a line feed and
// then its values the same way, so the file never ends with a line end. Nothing inside a name
// or value is escaped. Each quoted piece (with its comma or line feed) is written at once and
// cut at 1023 bytes.
//
// Logs are named base + "_" + a six-digit number + ".csv", the number the first, from 0, whose
// file does not exist yet. The parameters file beside a log has the log's name with
// "_parameters.txt" in place of ".csv".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/statitem.h"

// Maps a path as configured (a drive path such as "c:\ZynStatsLog") to a path of this machine.
using tPathMapper = std::function<std::string(const std::string& path)>;

// Returns the log name for number n: base + "_" + "%06d" + ".csv".
std::string LogFileNameFor(const std::string& base, int n);
// Returns the first log name, from number 0, whose file is not there (mapped through mapper,
// which may be empty for none).
std::string ProbeLogFileName(const std::string& base, const tPathMapper& mapper);
// Returns the parameters file's name for a log name (".csv" replaced by "_parameters.txt").
std::string ParametersFileNameFor(const std::string& logName);
// Returns the log base for a name chosen in the save dialog: the name less its extension.
std::string LogBaseFromChosenName(const std::string& chosen);

// One open log file.
class tCsvLogWriter {
public:
    tCsvLogWriter() = default;
    ~tCsvLogWriter();
    tCsvLogWriter(const tCsvLogWriter&) = delete;
    tCsvLogWriter& operator=(const tCsvLogWriter&) = delete;

    // Creates (or truncates) the file at hostPath; false when it cannot be created.
    bool Create(const std::string& hostPath);
    // Returns whether a file is open.
    bool IsOpen() const { return m_fd >= 0; }
    // Writes the header: the names of the first count items.
    void WriteHeader(const std::vector<std::unique_ptr<iStatItem>>& items, int count);
    // Writes one row: a line feed and the plain values of the first count items.
    void WriteRow(const std::vector<std::unique_ptr<iStatItem>>& items, int count);
    // Closes the file; returns whether one was open.
    bool Close();

private:
    // Writes one quoted piece, its separator first (0 for none).
    void WritePiece(char separator, const std::string& text);

    int m_fd = -1;  // the open file, -1 when none
};

// One entry of a parameters list: a name and the item that holds its value.
struct tParameterEntry {
    std::string name;
    iStatItem* item;
};

// Writes a parameters file: "Name\tValue\tHexValue\r\n", then per entry its name, its plain
// value text and its hexadecimal text, tab-separated, each line ended by "\r\n". Returns
// whether the whole file was written.
bool WriteParametersFile(const std::string& hostPath, const std::vector<tParameterEntry>& entries);
