// Wide text files read line by line, as the C runtime reads a file opened with "r, ccs=UNICODE":
// a UTF-16LE file (with or without its byte-order mark) or a UTF-8 file with its mark, in text
// mode, so "\r\n" reads as "\n".
#pragma once

#include "um/windows.h"

struct TextFileW;

// Opens a file (drive path or Linux path) for reading and decodes it; null with the last error
// (ERROR_FILE_NOT_FOUND when it does not exist).
TextFileW* OpenTextFileW(LPCWSTR fileName);
// Reads at most count - 1 units of the next line into buffer, stopping after its line feed
// (kept); a longer line comes in pieces. Answers buffer, or null at the end of the file.
LPWSTR ReadTextLineW(TextFileW* file, LPWSTR buffer, int count);
// Closes a file of OpenTextFileW; a null file is ignored.
void CloseTextFileW(TextFileW* file);
