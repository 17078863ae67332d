// The field reader of CSV logs.
#include "model/csvtokenizer.h"

namespace {

bool IsLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

}  // namespace

void tCsvTokenizer::CountLineEnd()
{
    m_row += 1;
    m_column = 0;
}

// The separator that ended the previous field was overwritten with a NUL, so it is counted here,
// before scanning, since the scan can no longer see it.
const char* tCsvTokenizer::Next()
{
    // The character that ended the previous field was overwritten; it still counts.
    if (m_ended == ',') {
        m_column += 1;
    } else if (IsLineEnd(m_ended)) {
        CountLineEnd();
    }
    m_ended = 0;

    for (;;) {
        const char c = *m_cursor;
        if (c == '\0') {
            return nullptr;
        }
        if (c == ',') {
            m_column += 1;
        } else if (IsLineEnd(c)) {
            CountLineEnd();
        } else if (c != ' ' && c != '\t') {
            break;
        }
        m_cursor += 1;
    }

    char* start = m_cursor;
    char* end = start;
    if (*start == '"') {
        start += 1;
        end = start;
        while (*end != '\0' && *end != '"' && !IsLineEnd(*end)) {
            end += 1;
        }
        // A closing quote counts nothing and is recorded as 0; the cursor resumes right after it,
        // so a following comma is counted by the skip loop.
        m_ended = *end == '"' ? 0 : *end;
    } else {
        while (*end != '\0' && *end != ',' && !IsLineEnd(*end)) {
            end += 1;
        }
        m_ended = *end;
    }
    if (*end != '\0') {
        *end = '\0';
        m_cursor = end + 1;
    } else {
        m_cursor = end;
    }
    return start;
}
