// Counter paths: "\Object(Instance)\Counter", the instance part optional, and the "|text"
// exclusion that may follow a wildcard path.
//
// Object, instance and counter names compare without regard to case. A "*" in the instance or
// the counter name matches any run of characters. Machine prefixes ("\\host\...") are not taken.
#pragma once

#include <string>

struct tCounterPath {
    std::string object;    // object name: "Processor"
    std::string instance;  // instance name: "_Total", "*"; empty when the path has none
    bool hasInstance = false;  // the path names an instance in parentheses
    std::string counter;   // counter name: "% Processor Time"
};

// Reads a counter path; false when the text is not of the form above.
bool ParseCounterPath(const std::string& text, tCounterPath* path);
// Returns the text of a counter path: "\Object(Instance)\Counter" or "\Object\Counter".
std::string FormatCounterPath(const tCounterPath& path);
// Splits a configured entry into its path and its exclusion text. Only a path that holds a "*"
// has an exclusion: the text after the first "|" (the "|" ends the path). Any other entry is
// the path as it stands, with no exclusion.
void SplitCounterEntry(const std::string& entry, std::string* path, std::string* exclusion);
// Returns whether name matches pattern, where "*" matches any run of characters, without
// regard to case.
bool CounterNameMatches(const std::string& pattern, const std::string& name);
