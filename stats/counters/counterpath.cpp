// Counter paths: parsing, formatting and name matching.
#include "counters/counterpath.h"

#include <cctype>

namespace {

// Converts through unsigned char so that a char above 127 never reaches std::tolower as a negative
// value.
char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Matches pattern[p..] against name[n..]; "*" takes any run.
bool Match(const std::string& pattern, size_t p, const std::string& name, size_t n)
{
    while (p < pattern.size()) {
        // A run of stars counts as one. The rest of the pattern is then tried at every later start
        // in name, with the shortest skip first. Example: "a*c" against "ABC" matches 'a' to 'A',
        // then tries "c" at "BC" (fails) and at "C" (matches), so the result is true.
        if (pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') {
                ++p;
            }
            // Trailing stars accept whatever is left of name, including nothing.
            if (p == pattern.size()) {
                return true;
            }
            for (size_t start = n; start <= name.size(); ++start) {
                if (Match(pattern, p, name, start)) {
                    return true;
                }
            }
            return false;
        }
        if (n == name.size() || Lower(pattern[p]) != Lower(name[n])) {
            return false;
        }
        ++p;
        ++n;
    }
    // The pattern is used up, so name must be used up too: "ab" does not match "abc".
    return n == name.size();
}

}  // namespace

bool ParseCounterPath(const std::string& text, tCounterPath* path)
{
    *path = tCounterPath{};
    // Needs exactly one leading backslash. For "\\host\..." the second character is a backslash,
    // so it is refused here.
    if (text.size() < 2 || text[0] != '\\' || text[1] == '\\') {
        return false;
    }
    // The counter name follows the last backslash; the object part lies between.
    const size_t last = text.rfind('\\');
    // A last backslash at 0 leaves no object part. A last backslash at the end leaves an empty
    // counter name.
    if (last == 0 || last + 1 == text.size()) {
        return false;
    }
    std::string objectPart = text.substr(1, last - 1);
    path->counter = text.substr(last + 1);
    const size_t open = objectPart.find('(');
    if (open != std::string::npos) {
        const size_t close = objectPart.rfind(')');
        // The ")" must be the final character of the object part and must enclose at least one
        // character, so "Processor()" and "Processor(x)y" are refused.
        if (close != objectPart.size() - 1 || close <= open + 1) {
            return false;
        }
        path->instance = objectPart.substr(open + 1, close - open - 1);
        path->hasInstance = true;
        objectPart.resize(open);
    }
    // An object part that still holds a backslash, as in "\A\B\C", is refused here.
    if (objectPart.empty() || objectPart.find('\\') != std::string::npos) {
        return false;
    }
    path->object = objectPart;
    return true;
}

std::string FormatCounterPath(const tCounterPath& path)
{
    std::string text = "\\" + path.object;
    if (path.hasInstance) {
        text += "(" + path.instance + ")";
    }
    return text + "\\" + path.counter;
}

void SplitCounterEntry(const std::string& entry, std::string* path, std::string* exclusion)
{
    exclusion->clear();
    // An entry without '*' is kept whole, even when it holds a '|'.
    if (entry.find('*') == std::string::npos) {
        *path = entry;
        return;
    }
    const size_t bar = entry.find('|');
    if (bar == std::string::npos) {
        *path = entry;
        return;
    }
    *path = entry.substr(0, bar);
    *exclusion = entry.substr(bar + 1);
}

bool CounterNameMatches(const std::string& pattern, const std::string& name)
{
    return Match(pattern, 0, name, 0);
}
