// StatsConfig: the monitor's persisted settings, with their defaults.
//
// The settings live in the machine's settings store under the key
// "SOFTWARE\Vantrel Software\ZYN\ZynStats"; each field notes its value name there. The window
// reads and writes them; the live dataset reads the interval, history length, number format,
// digits, the performance counter switch and the counter paths.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Returns the default performance counter paths (66 entries, in order).
std::vector<std::string> DefaultCounterPaths();
// Joins counter paths as the settings store holds them: each path followed by ";".
std::string JoinCounterPaths(const std::vector<std::string>& paths);
// Splits a stored counter text at each ";"; text after the last ";" is ignored.
std::vector<std::string> SplitCounterPaths(const std::string& text);

struct StatsConfig {
    std::int32_t x = 1;                    // "x": window left (screen)
    std::int32_t y = 1;                    // "y": window top
    std::int32_t cx = 400;                 // "cx": window width
    std::int32_t cy = 400;                 // "cy": window height
    std::uint32_t enablePerfmon = 0;       // "enablePerfmon": performance counters on
    std::int32_t historyLength = 500;      // "historyLength": points kept per statistic
    std::int32_t interval = 1000;          // "interval": sampling interval, milliseconds
    std::int32_t format = 2;               // "format": 2 engineering notation, 1 plain
    std::int32_t digits = 3;               // "digits": decimals in engineering notation, 0..3
    double graphLimits[4] = {NAN, NAN, NAN, NAN};  // x min, x max, y min, y max; NaN automatic
    std::string filename = "c:\\ZynStatsLog";      // "filename": base path of CSV logs
    std::int32_t columnWidths[6] = {100, 100, 100, 100, 100, 100};  // "col0".."col5"
    std::vector<std::string> counters = DefaultCounterPaths();  // "counters": counter paths
};
