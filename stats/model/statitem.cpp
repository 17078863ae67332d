// Statistic items.
#include "model/statitem.h"

#include <cfloat>
#include <cstdlib>

#include "model/numberformat.h"

namespace {

const char kNoValue[] = "-";

}  // namespace

// The minimum starts at the largest double and the maximum at the most negative one, so the first
// sample replaces both; until then GetMin is above GetMax.
iStatItem::iStatItem(std::string name) : m_name(std::move(name)), m_min(DBL_MAX), m_max(-DBL_MAX)
{
}

double iStatItem::GetMin() const
{
    return m_min;
}

double iStatItem::GetMax() const
{
    return m_max;
}

std::string iStatItem::MeanText(int mode, int digits) const
{
    const int count = Count();
    // Count is checked before dividing. A live item updated with a history length of 0 keeps no
    // points, so its mean shows "-" even though m_sum holds the last value.
    if (!IsValid() || count <= 0) {
        return kNoValue;
    }
    // For a window holding 2, 4 and 6, m_sum is 12, so the mean is 12 / 3 = 4.
    return FormatItemNumber(m_sum / count, mode, digits);
}

std::string iStatItem::MinText(int mode, int digits) const
{
    return IsValid() ? FormatItemNumber(m_min, mode, digits) : std::string(kNoValue);
}

std::string iStatItem::MaxText(int mode, int digits) const
{
    return IsValid() ? FormatItemNumber(m_max, mode, digits) : std::string(kNoValue);
}

std::string iStatItem::DerivativeText(int mode, int digits) const
{
    return IsValid() ? FormatItemNumber(m_derivative, mode, digits) : std::string(kNoValue);
}

std::string iStatItem::DerivativeTextAt(int, int, int) const
{
    return kNoValue;
}

void iStatItem::AddText(const char*)
{
}

void iStatItem::Update(double, int)
{
}

tStatItem::tStatItem(std::string name, std::unique_ptr<tValue> value)
    : iStatItem(std::move(name)), m_value(std::move(value))
{
    // Validity is decided once, here. A non-numeric accessor such as the Time text stays invalid,
    // and its mean, min, max and derivative always show "-".
    m_valid = m_value->IsNumeric() ? 1 : 0;
}

void tStatItem::Update(double dt, int historyLength)
{
    if (!m_value->IsNumeric()) {
        return;
    }
    const double v = m_value->AsDouble();
    // The minimum and maximum cover every sample since construction, so values already evicted
    // from the window still count.
    if (v < m_min) {
        m_min = v;
    }
    if (v > m_max) {
        m_max = v;
    }
    // With no window, the sum is just the current value and the derivative is 0.
    if (historyLength <= 0) {
        m_history.clear();
        m_sum = v;
        m_derivative = 0.0;
        return;
    }
    // The delta is taken against the newest point before any eviction; the first sample gives 0.
    const double delta = m_history.empty() ? 0.0 : v - m_history.back();
    // This is a loop rather than a single check, so a shorter history length trims several old
    // points in one call. Subtracting each evicted value keeps m_sum equal to the window's sum.
    // Example with length 3: the window holds 2, 4, 6 and the sample is 8. The 2 is evicted, the
    // sum becomes 12 - 2 + 8 = 18, the delta is 2, and with dt 0.5 the derivative is 4.
    while (m_history.size() >= static_cast<size_t>(historyLength)) {
        m_sum -= m_history.front();
        m_history.pop_front();
    }
    m_history.push_back(v);
    // A dt of zero or less gives 0 instead of dividing.
    m_derivative = dt > 0.0 ? delta / dt : 0.0;
    m_sum += v;
}

std::string tStatItem::ValueTextAt(int i, int mode, int digits) const
{
    if (i < 0 || static_cast<size_t>(i) >= m_history.size()) {
        return kNoValue;
    }
    return FormatItemNumber(m_history[static_cast<size_t>(i)], mode, digits);
}

std::string tStatItem::ValueText(int mode, int digits) const
{
    return m_value->Format(mode, digits);
}

std::string tStatItem::HexText() const
{
    return m_value->FormatHex();
}

int tStatItem::Count() const
{
    return static_cast<int>(m_history.size());
}

int tStatItem::CopyHistory(double* array, int n) const
{
    int copied = 0;
    for (double point : m_history) {
        if (copied >= n) {
            break;
        }
        array[copied++] = point;
    }
    return copied;
}

tFileStatItem::tFileStatItem(std::string name) : iStatItem(std::move(name))
{
}

void tFileStatItem::AddText(const char* text)
{
    // The field is first tried as a time, with the last time read as the reference. A positive
    // result becomes the new reference. Anything else falls back to the field's leading number,
    // and a null field gives 0.
    const tTimeStringValue time(text, m_lastTime);
    double value = time.AsDouble();
    if (value > 0.0) {
        m_lastTime = value;
    } else {
        value = text == nullptr ? 0.0 : std::atof(text);
    }
    m_values.push_back(value);
    // File items keep every value, so m_sum covers the whole column and the mean is over all rows.
    m_valid = 1;
    m_sum += value;
    if (value < m_min) {
        m_min = value;
    }
    if (value > m_max) {
        m_max = value;
    }
}

std::string tFileStatItem::DerivativeText(int, int) const
{
    return kNoValue;
}

std::string tFileStatItem::ValueTextAt(int i, int mode, int digits) const
{
    if (i < 0 || static_cast<size_t>(i) >= m_values.size()) {
        return kNoValue;
    }
    return FormatItemNumber(m_values[static_cast<size_t>(i)], mode, digits);
}

std::string tFileStatItem::ValueText(int mode, int digits) const
{
    // The last value is shown; with no values, Count() - 1 is -1 and the answer is "-".
    return ValueTextAt(Count() - 1, mode, digits);
}

std::string tFileStatItem::HexText() const
{
    return kNoValue;
}

int tFileStatItem::Count() const
{
    return static_cast<int>(m_values.size());
}

int tFileStatItem::CopyHistory(double* array, int n) const
{
    int copied = 0;
    for (double value : m_values) {
        if (copied >= n) {
            break;
        }
        array[copied++] = value;
    }
    return copied;
}
