// Texts of the monitor's model, by catalogue number.
//
// The English texts are built in; the program may install a lookup that answers from its
// message catalogue (English or Japanese by the system's default language).
#pragma once

#include <functional>
#include <string>

inline constexpr int kTextNoDriver = 2006;             // dataset name without a driver
inline constexpr int kTextVersionWarning = 2504;       // text of the version warning
inline constexpr int kTextVersionWarningTitle = 2505;  // title of the version warning

// Answers the text of a catalogue number, or an empty text when it has none.
using tTextLookup = std::function<std::string(int id)>;

// Returns the built-in English text of a catalogue number ("" for an unknown one).
std::string EnglishStatsText(int id);
