// Number formats of the monitor.
#include "model/numberformat.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

std::string StringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The measuring call with a null buffer consumes args, so the writing call uses the copy.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // One extra byte holds vsnprintf's NUL; a length of 0 or an error leaves the text empty.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

std::string FormatEngineering(double x, int digits)
{
    static const char prefixes[] = "YZEPTGMk munpfazy";
    const double magnitude = std::fabs(x);

    // The prefix index is worked out in floating point and clamped before it becomes an
    // integer, so infinities and NaN cannot overflow the conversion.
    double index = 8.0;
    if (!(magnitude < 1e-24) && !std::isnan(magnitude)) {
        // Example: 1500 gives log10 3.18, truncated to 3, 3 / 3 = 1, index 7 ('k'), scaled by
        // 10^-3 to 1.5. 0.5 gives log10 -0.30, truncated to 0, index 8, plus 1 for below 1, index
        // 9 ('m'), scaled by 10^3 to 500.
        index = 8.0 - std::trunc(std::trunc(std::log10(magnitude)) / 3.0);
        if (magnitude < 1.0) {
            index += 1.0;
        }
        if (index < 0.0) {
            index = 0.0;
        } else if (index > 16.0) {
            index = 16.0;
        }
    }
    const int prefix = static_cast<int>(index);
    const double scaled = x * std::pow(10.0, 3 * prefix - 24);

    const char* format = "%.3f%c";
    if (digits == 0) {
        format = "%.0f%c";
    } else if (digits == 1) {
        format = "%.1f%c";
    } else if (digits == 2) {
        format = "%.2f%c";
    }
    return StringPrintf(format, scaled, prefixes[prefix]);
}

std::string FormatItemNumber(double x, int mode, int digits)
{
    if (mode == kFormatEngineering) {
        return FormatEngineering(x, digits);
    }
    return StringPrintf("%-7.3f", x);
}
