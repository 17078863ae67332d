// Value accessors.
#include "model/values.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "model/numberformat.h"

namespace {

// The step added to a 12-hour reading until it reaches the reference time, 43200 seconds.
constexpr double kHalfDaySeconds = 12.0 * 3600.0;

}  // namespace

// The widened bits feed plain text and the signed double feeds engineering text, so an int32 -1
// gives "18446744073709551615" in plain but "-1.000 " in engineering. Any mode other than
// engineering prints plain.
std::string FormatInteger(std::uint64_t widened, double value, int mode, int digits)
{
    if (mode == kFormatEngineering) {
        return FormatEngineering(value, digits);
    }
    return StringPrintf("%" PRIu64, widened);
}

std::string FormatIntegerHex(std::uint64_t widened)
{
    return StringPrintf("0x%" PRIx64, widened);
}

// Digits matter only in engineering mode; every other mode prints three decimals.
std::string tDblValue::Format(int mode, int digits) const
{
    if (m_datum == nullptr) {
        return "null";
    }
    if (mode == kFormatEngineering) {
        return FormatEngineering(*m_datum, digits);
    }
    return StringPrintf("%-.3f", *m_datum);
}

// A double has no hexadecimal form, so the text is empty, or "null" when there is no datum.
std::string tDblValue::FormatHex() const
{
    return m_datum == nullptr ? std::string("null") : std::string();
}

double tDblValue::AsDouble() const
{
    return m_datum == nullptr ? 0.0 : *m_datum;
}

// The copy shares the datum pointer, so both accessors read the same double.
std::unique_ptr<tValue> tDblValue::Clone() const
{
    return std::make_unique<tDblValue>(m_datum);
}

// A text reads the same in every mode, so mode and digits are ignored.
std::string tStringValue::Format(int, int) const
{
    return m_datum == nullptr ? std::string("null") : std::string(m_datum);
}

std::string tStringValue::FormatHex() const
{
    return m_datum == nullptr ? std::string("null") : std::string();
}

std::unique_ptr<tValue> tStringValue::Clone() const
{
    return std::make_unique<tStringValue>(m_datum);
}

// A null text becomes empty, which fails both patterns and keeps the seconds at -1.
tTimeStringValue::tTimeStringValue(const char* text, double t0) : m_text(text == nullptr ? "" : text)
{
    int month = 0;
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    double seconds = 0.0;
    // The full pattern is tried first, and the date fields only carry the match on to the time.
    // "1:00:00" stops at the missing '/', giving 1 field.
    int fields = std::sscanf(m_text.c_str(), "%d/%d/%d %d:%d:%lf", &month, &day, &year, &hour,
                             &minute, &seconds);
    // With fewer than six fields, the whole text is read again as a bare time.
    if (fields < 6) {
        fields = std::sscanf(m_text.c_str(), "%d:%d:%lf", &hour, &minute, &seconds);
        // Leaving here keeps m_seconds at its starting -1.
        if (fields < 3) {
            return;
        }
    }
    double value = hour * 3600.0 + minute * 60.0 + seconds;
    // The comparison is strict, so a value equal to t0 stays as read. Example: 3600 against t0 =
    // 100000 needs ceil(96400 / 43200) = 3 half days, giving 133200.
    if (value < t0) {
        // As many half days as reach t0, counted at once so that a huge reference cannot keep
        // the reader looping.
        const double halfDays = std::ceil((t0 - value) / kHalfDaySeconds);
        // An infinite or NaN count leaves the value as read.
        if (std::isfinite(halfDays)) {
            value += halfDays * kHalfDaySeconds;
            // One more half day covers a product that still lands below t0.
            if (value < t0) {
                value += kHalfDaySeconds;
            }
        }
    }
    m_seconds = value;
}

// The time text is returned as given, whatever the mode.
std::string tTimeStringValue::Format(int, int) const
{
    return m_text;
}

// No hexadecimal form. The text is owned, so there is no null case.
std::string tTimeStringValue::FormatHex() const
{
    return std::string();
}

// The pointer's static type picks the accessor, which is why callers cast nullptr to choose one.
std::unique_ptr<tValue> MakeValue(const Counter64* datum)
{
    return std::make_unique<tTemplateValue<Counter64>>(datum);
}

std::unique_ptr<tValue> MakeValue(const std::uint64_t* datum)
{
    return std::make_unique<tTemplateValue<std::uint64_t>>(datum);
}

std::unique_ptr<tValue> MakeValue(const std::uint32_t* datum)
{
    return std::make_unique<tTemplateValue<std::uint32_t>>(datum);
}

std::unique_ptr<tValue> MakeValue(const std::int32_t* datum)
{
    return std::make_unique<tTemplateValue<std::int32_t>>(datum);
}

std::unique_ptr<tValue> MakeValue(const double* datum)
{
    return std::make_unique<tDblValue>(datum);
}

std::unique_ptr<tValue> MakeValue(const char* datum)
{
    return std::make_unique<tStringValue>(datum);
}
