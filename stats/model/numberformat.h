// Number formats of the monitor: plain printf formats and engineering notation.
//
// Every number the monitor shows goes through one of two formats, chosen by the settings'
// number format: 1 (plain) or 2 (engineering notation with 0 to 3 decimal digits and an SI
// prefix character, "1.500k", "500.000m", "0.000 ").
#pragma once

#include <string>

// The settings' number formats.
inline constexpr int kFormatPlain = 1;
inline constexpr int kFormatEngineering = 2;

// Returns printf-style formatted text (no length limit).
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns x in engineering notation with the given decimal digits (0, 1, 2, or 3 for any larger
// value): the value scaled to its SI prefix and followed by the prefix character, a blank for
// none. Prefixes run from Y (1e24) to y (1e-24); values beyond either end keep the end prefix.
std::string FormatEngineering(double x, int digits);

// Returns a number that an item formats itself (mean, min, max, derivative, history points):
// "%-7.3f" in the plain format, engineering notation with the digits in format 2.
std::string FormatItemNumber(double x, int mode, int digits);
