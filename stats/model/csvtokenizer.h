// The field reader of CSV logs.
//
// Works in place on a NUL-terminated text: each field is cut out by overwriting the character
// that ended it with a NUL. It keeps the row (line ends seen) and the column (commas seen since
// the last line end) of the field it returns.
//
// - A comma in front of a field is skipped and counts a column; so does the comma that ended
//   the previous field. Empty unquoted fields therefore yield nothing but still count.
// - A line feed or carriage return counts a row and resets the column (so CR LF counts two).
// - Blanks before a field are skipped.
// - A field that starts with a double quote runs to the next double quote or line end, without
//   the quotes; any other field runs to the next comma or line end. Quotes are never escaped.
#pragma once

class tCsvTokenizer {
public:
    // Starts at the beginning of text, which the reader modifies.
    explicit tCsvTokenizer(char* text) : m_cursor(text) {}

    // Returns the next field, or null at the end of the text.
    const char* Next();
    // Returns the row of the last field (0 for the header).
    int Row() const { return m_row; }
    // Returns the column of the last field.
    int Column() const { return m_column; }

private:
    // Counts a line end: one row more, column 0.
    void CountLineEnd();

    char* m_cursor;      // first character not yet read
    char m_ended = 0;    // the character that ended the last field (0: a quote or the end)
    int m_row = 0;       // line ends seen
    int m_column = 0;    // commas seen since the last line end
};
