// The monitor's window logic, free of the toolkit.
#include "gui/monitorlogic.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "gui/texts.h"
#include "model/numberformat.h"
#include "model/statset.h"

// ---- Graph arithmetic -------------------------------------------------------------------------

double Shorten(double a, double b)
{
    // There is nothing to round when a is already at or below b, or when a is zero; this keeps a
    // zero axis end at zero.
    if (a <= b || a == 0.0) {
        return a;
    }
    // For a negative a, subtracting 1 before trunc() makes the truncation move away from zero, so
    // the result still goes downwards towards b: a = -2.35 at f = 10 gives trunc(-24.5) = -24,
    // that is -2.4.
    const double c = a < 0.0 ? 1.0 : 0.0;
    double previous = a;
    // For a gap below 1, fraction digits are dropped from four down to none, and the value just
    // before the first one at or below b is returned. Example with a = 10.37, b = 10.2: the value
    // stays 10.37 down to f = 100, f = 10 gives 10.3, and f = 1 gives 10 <= 10.2, so the result is
    // 10.3.
    if (a - b < 1.0) {
        for (double f : {10000.0, 1000.0, 100.0, 10.0, 1.0}) {
            const double v = std::trunc(a * f - c) / f;
            if (v <= b) {
                return previous;
            }
            previous = v;
        }
        return previous;
    }
    // For wider gaps, whole digits are zeroed instead, from the units up to 10^7. Example with a =
    // 1234, b = 1100: 1234, 1230, 1200, then 1000 <= 1100, so the result is 1200.
    for (double f = 1.0; f < 16777216.0; f *= 10.0) {
        const double v = std::trunc(a / f - c) * f;
        if (v <= b) {
            return previous;
        }
        previous = v;
    }
    return previous;
}

namespace {

// Rounds one side of a range outwards: lower end first, then the upper end.
void ShortenSide(double* lo, double* hi, double margin)
{
    // d is taken before a flat side is widened, so such a side keeps d = 0. Every Shorten call
    // below then gets a == b and returns a, and the side ends exactly at lo - 1 .. hi + 1.
    const double d = *hi - *lo;
    if (d == 0.0) {
        *lo -= 1.0;
        *hi += 1.0;
    }
    // The lower end is first rounded down within one margin below it. Unless either value is zero,
    // it is then pushed a further half margin down and rounded into (low - margin, low - half
    // margin], so a lower end of 0 stays 0. The upper end is padded by a full margin and rounded
    // down to no less than half a margin above hi. Example with lo = 10, hi = 20, margin 0.1:
    // Shorten(10, 9) = 10, Shorten(9.5, 9) = 9.5 and Shorten(21, 20.5) = 21, so the range becomes
    // 9.5..21.
    double low = Shorten(*lo, *lo - d * margin);
    if (*lo != 0.0 && low != 0.0) {
        low = Shorten(low - 0.5 * margin * d, low - margin * d);
    }
    *hi = Shorten(*hi + margin * d, *hi + 0.5 * margin * d);
    *lo = low;
}

}  // namespace

tRange AutoRange(const tRange& seen, double mx, double my)
{
    tRange r = seen;
    // x and y are rounded independently, each with its own margin.
    ShortenSide(&r.x0, &r.x1, mx);
    ShortenSide(&r.y0, &r.y1, my);
    return r;
}

tRange ApplyUserLimits(tRange r, const double limits[4])
{
    if (!std::isnan(limits[0])) r.x0 = limits[0];
    if (!std::isnan(limits[1])) r.x1 = limits[1];
    if (!std::isnan(limits[2])) r.y0 = limits[2];
    if (!std::isnan(limits[3])) r.y1 = limits[3];
    // An inverted or empty side gets a width of 1 from its lower end, which keeps the widths that
    // the pixel mapping divides by above zero. For example, y0 = 5 entered over an automatic y1 =
    // 3 gives 5..6.
    if (r.y0 >= r.y1) r.y1 = r.y0 + 1.0;
    if (r.x0 >= r.x1) r.x1 = r.x0 + 1.0;
    return r;
}

std::vector<tPoint> SeriesPoints(const std::vector<double>& x, const std::vector<double>& y, int kind)
{
    std::vector<tPoint> points;
    const std::size_t i = x.size();
    // Fewer than three samples, or a y count that differs from the x count, give no points for any
    // kind.
    if (i <= 2 || y.size() != i) {
        return points;
    }
    if (kind == 2) {
        // The derivative is a central difference over the neighbours, so the first and last
        // samples get no point and i samples give at most i - 2 points. Example with x = {0, 1,
        // 2}, y = {0, 2, 6}: one point, (1, 3). Equal neighbour times give a non-finite result,
        // which is skipped.
        for (std::size_t j = 1; j + 1 < i; ++j) {
            const double d = (y[j + 1] - y[j - 1]) / (x[j + 1] - x[j - 1]);
            if (std::isfinite(d)) {
                points.push_back({x[j], d});
            }
        }
    } else if (kind == 3) {
        // The integral is a running sum of each sample's value times the step before it, one point
        // per sample from the second on; y[0] never enters the sum. Example with x = {0, 1, 3}, y
        // = {5, 2, 4}: (1, 2), then (3, 10).
        double s = 0.0;
        for (std::size_t j = 1; j < i; ++j) {
            s += y[j] * (x[j] - x[j - 1]);
            points.push_back({x[j], s});
        }
    } else {
        // Any kind other than 2 or 3 copies the samples as they are.
        for (std::size_t j = 0; j < i; ++j) {
            points.push_back({x[j], y[j]});
        }
    }
    return points;
}

double tPlotMap::PixelX(double x) const
{
    // A linear map with x0 at left and x1 at right: with left 0, right 100 and range 0..10, x =
    // 2.5 lands on column 25. It needs a range and a rectangle of non-zero width.
    return (x - range.x0) / ((range.x1 - range.x0) / (right - left)) + left;
}

double tPlotMap::PixelY(double y) const
{
    // y0 maps to bottom and y1 to top because pixel rows grow downwards. DataX and DataY invert
    // these two maps.
    return bottom - (y - range.y0) / ((range.y1 - range.y0) / (bottom - top));
}

double tPlotMap::DataX(double px) const
{
    return range.x0 + (px - left) * (range.x1 - range.x0) / (right - left);
}

double tPlotMap::DataY(double py) const
{
    return range.y0 + (bottom - py) * (range.y1 - range.y0) / (bottom - top);
}

bool tPlotMap::Contains(double px, double py) const
{
    // Pixels on the edges count as inside.
    return px >= left && px <= right && py >= top && py <= bottom;
}

const tSeriesStyle& SeriesStyle(int n)
{
    static const tSeriesStyle styles[14] = {
        {181, 19, 19, 0, 2, " (red)"},        {63, 23, 196, 0, 2, " (blue)"},
        {165, 28, 219, 0, 2, " (purple)"},    {45, 198, 48, 0, 2, " (green)"},
        {196, 115, 23, 0, 2, " (orange)"},    {244, 19, 169, 0, 2, " (pink)"},
        {210, 229, 68, 0, 2, " (yellow)"},    {181, 19, 19, 2, 1, " (red dot)"},
        {63, 23, 196, 2, 1, " (blue dot)"},   {165, 28, 219, 2, 1, " (purple dot)"},
        {45, 198, 48, 2, 1, " (green dot)"},  {196, 115, 23, 2, 1, " (orange dot)"},
        {244, 19, 169, 2, 1, " (pink dot)"},  {210, 229, 68, 2, 1, " (yellow dot)"},
    };
    // The double modulo also maps a negative n into 0..13: n = -1 gives 13, and n = 15 gives 1.
    // Styles 0..6 are solid 2-pixel lines, and 7..13 repeat the same colours in the same order as
    // dotted 1-pixel lines.
    return styles[((n % 14) + 14) % 14];
}

std::string CoordinateText(double x, double y, int format, bool distance)
{
    // Square brackets mark a measured distance and round ones a position. Any format other than
    // kFormatEngineering prints %g.
    const char* open = distance ? "[" : "(";
    const char* close = distance ? "]" : ")";
    if (format == kFormatEngineering) {
        return open + FormatEngineering(x, 3) + ", " + FormatEngineering(y, 3) + close;
    }
    return StringPrintf("%s%g, %g%s", open, x, y, close);
}

bool tGraphModel::SelectElement(int n)
{
    // An out-of-range n keeps the previous selection. Growing the list creates default series
    // (black, width 1, visible, no points) for every index up to n.
    if (n < 0 || n >= kMaxElements) {
        return false;
    }
    if (static_cast<int>(m_elements.size()) <= n) {
        m_elements.resize(n + 1);
    }
    m_selected = n;
    return true;
}

void tGraphModel::SetElementStyle(std::uint8_t r, std::uint8_t g, std::uint8_t b, int lineStyle, int width)
{
    // Does nothing until a call to SelectElement has succeeded.
    if (m_selected < 0) {
        return;
    }
    tElement& e = m_elements[m_selected];
    e.r = r;
    e.g = g;
    e.b = b;
    e.lineStyle = lineStyle;
    e.width = width;
}

void tGraphModel::AddPoint(int n, int index, double x, double y)
{
    // Series n must already exist through SelectElement, and index must be below the capacity set
    // by SetPointCapacity.
    if (n < 0 || n >= static_cast<int>(m_elements.size()) || index < 0 || index >= m_capacity) {
        return;
    }
    std::vector<tPoint>& points = m_elements[n].points;
    // Growing the list fills any skipped indices with copies of this point rather than with (0,
    // 0), so the seen range never takes in points that were not added.
    if (static_cast<int>(points.size()) <= index) {
        points.resize(index + 1, tPoint{x, y});
    }
    points[index] = {x, y};
    // The first point sets the seen range to itself, and later points only widen it, so
    // overwriting a point never shrinks it.
    if (!m_anyPoint) {
        m_seen = {x, x, y, y};
        m_anyPoint = true;
    } else {
        m_seen.x0 = std::min(m_seen.x0, x);
        m_seen.x1 = std::max(m_seen.x1, x);
        m_seen.y0 = std::min(m_seen.y0, y);
        m_seen.y1 = std::max(m_seen.y1, y);
    }
}

void tGraphModel::ShowElement(int n, bool visible)
{
    if (n >= 0 && n < static_cast<int>(m_elements.size())) {
        m_elements[n].visible = visible;
    }
}

void tGraphModel::AutoRange(double mx, double my)
{
    // Without points, the current range is rounded again instead: the default 0..1 becomes 0..1.1
    // on both axes, and each further call widens it more.
    m_range = ::AutoRange(m_anyPoint ? m_seen : m_range, mx, my);
}

bool tGraphModel::Seen(tRange* seen) const
{
    *seen = m_seen;
    // *seen is filled even when this returns false.
    return m_anyPoint;
}

tGraphTitles BuildGraphTitles(const std::vector<tGraphEntry>& entries, int kind)
{
    tGraphTitles t;
    t.xAxis = Tr("Elapsed Seconds");
    if (entries.empty()) {
        return t;
    }
    // The unit suffix follows the kind: per second for the derivative, times seconds for the
    // integral, and none for plain values.
    const char* unit = kind == 2 ? Tr(" /sec") : kind == 3 ? Tr(" *sec") : "";
    // A single entry gets a specific title and no legends, and showList stays false. Every entry's
    // stat must be non-null, because its name is read without a check.
    if (entries.size() == 1) {
        const std::string& stat = entries[0].stat->Name();
        t.graph = entries[0].dataset + " - " + stat;
        if (kind == 2) t.graph += Tr(" Derivative");
        if (kind == 3) t.graph += Tr(" Integral");
        t.yAxis = stat + unit;
        return t;
    }
    bool datasetsDiffer = false;
    bool statsDiffer = false;
    // Each entry is compared with the first, which decides between three forms of title and
    // legend. Duplicate entries, or entries that differ only in dataset, fall into the last form.
    for (const tGraphEntry& e : entries) {
        datasetsDiffer |= e.dataset != entries[0].dataset;
        statsDiffer |= e.stat->Name() != entries[0].stat->Name();
    }
    t.showList = true;
    t.yAxis = std::string(Tr("Stat Units")) + unit;
    if (datasetsDiffer && statsDiffer) {
        t.graph = kind == 2 ? Tr("Derivative Comparison") : kind == 3 ? Tr("Integral Comparison") : Tr("Statistic Comparison");
    } else if (statsDiffer) {
        t.graph = entries[0].dataset + (kind == 2 ? Tr(" Derivatives") : kind == 3 ? Tr(" Integrals") : Tr(" Statistics"));
    } else {
        t.graph = entries[0].stat->Name() +
                  (kind == 2 ? Tr("Derivative Comparison") : kind == 3 ? Tr("Integral Comparison") : Tr(" Stat Comparison"));
    }
    // Legend suffixes use the same index as the styles that PrepareGraph assigns, so a legend's
    // colour word matches its series. Example: dataset A with stats Hits and Misses, kind 1, gives
    // the title A plus " Statistics", with legends "Hits (red)" and "Misses (blue)", all
    // translated.
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const std::string suffix = Tr(SeriesStyle(static_cast<int>(n)).suffix);
        const tGraphEntry& e = entries[n];
        if (datasetsDiffer && statsDiffer) {
            t.legends.push_back(e.dataset + " - " + e.stat->Name() + " - " + suffix);
        } else if (statsDiffer) {
            t.legends.push_back(e.stat->Name() + suffix);
        } else {
            t.legends.push_back(e.dataset + suffix);
        }
    }
    return t;
}

void PrepareGraph(tGraphModel* model, const std::vector<tGraphEntry>& entries, int kind, const double limits[4])
{
    // With no entries the model is left untouched, titles and range included.
    if (entries.empty()) {
        return;
    }
    const tGraphTitles titles = BuildGraphTitles(entries, kind);
    model->title = titles.graph;
    model->xTitle = titles.xAxis;
    model->yTitle = titles.yAxis;
    // The capacity is the largest statistic count over all entries, so the points of every series
    // fit under one capacity.
    int capacity = 0;
    for (const tGraphEntry& e : entries) {
        capacity = std::max(capacity, e.stat->Count());
    }
    model->SetPointCapacity(capacity);
    // Every entry gets a series and a style even when its points are skipped below, which keeps
    // series indices equal to legend indices.
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const tSeriesStyle& style = SeriesStyle(static_cast<int>(n));
        model->SelectElement(static_cast<int>(n));
        model->SetElementStyle(style.r, style.g, style.b, style.lineStyle, style.width);
        const tGraphEntry& e = entries[n];
        const int i = e.time ? e.time->Count() : 0;
        // Entries without a time item, with fewer than three samples, or with differing counts are
        // left empty and are never copied.
        if (i <= 2 || e.stat->Count() != i) {
            continue;
        }
        std::vector<double> x(i), y(i);
        e.time->CopyHistory(x.data(), i);
        e.stat->CopyHistory(y.data(), i);
        const std::vector<tPoint> points = SeriesPoints(x, y, kind);
        for (std::size_t j = 0; j < points.size(); ++j) {
            model->AddPoint(static_cast<int>(n), static_cast<int>(j), points[j].x, points[j].y);
        }
    }
    // The user's limits are applied after the automatic range, so they override it end by end.
    model->AutoRange(0.1, 0.1);
    model->ApplyUserLimits(limits);
}

// ---- Datasets and points ----------------------------------------------------------------------

void tDatasetList::Append(tStatSet* set)
{
    // A newly appended set becomes current. Duplicates are not checked here, and the point index
    // is left as it was.
    m_sets.push_back(set);
    m_current = static_cast<int>(m_sets.size()) - 1;
}

bool tDatasetList::Contains(const tStatSet* set) const
{
    for (tStatSet* s : m_sets) {
        if (s == set) return true;
    }
    return false;
}

tStatSet* tDatasetList::CloseCurrent()
{
    if (m_current < 0) {
        return nullptr;
    }
    // After the erase, the same index holds the set that followed the closed one; only closing the
    // last set wraps to the first. Example with A, B, C: closing C leaves A, B with A current, and
    // closing B leaves A, C with C current.
    tStatSet* closed = m_sets[m_current];
    m_sets.erase(m_sets.begin() + m_current);
    if (m_sets.empty()) {
        m_current = -1;
    } else if (m_current >= static_cast<int>(m_sets.size())) {
        m_current = 0;  // the next one, wrapping
    }
    return closed;
}

void tDatasetList::NextSet()
{
    if (m_current >= 0) {
        // The modulo wraps past the end back to the first set.
        m_current = (m_current + 1) % static_cast<int>(m_sets.size());
    }
}

void tDatasetList::PreviousSet()
{
    if (m_current >= 0) {
        m_current = m_current == 0 ? static_cast<int>(m_sets.size()) - 1 : m_current - 1;
    }
}

int tDatasetList::TimeCount() const
{
    const tStatSet* set = Current();
    const iStatItem* time = set ? set->GetTimeItem() : nullptr;
    // Returns 0 when there is no current set or the set has no time item.
    return time ? time->Count() : 0;
}

void tDatasetList::NextPoint()
{
    // From the latest sample (-1), the next point is index 0. Past the last history index it wraps
    // to 0.
    if (Current()) {
        ++m_point;
        if (m_point >= TimeCount()) m_point = 0;
    }
}

void tDatasetList::PreviousPoint()
{
    if (Current()) {
        --m_point;
        // From index 0, or from the latest sample (-1), this wraps to the last history index; with
        // no history it lands on -1.
        if (m_point < 0) m_point = TimeCount() - 1;
    }
}

void tDatasetList::LastPoint()
{
    if (Current()) m_point = -1;
}

void tDatasetList::FirstPoint()
{
    if (Current()) m_point = 0;
}

// ---- Options -----------------------------------------------------------------------------------

int CoerceIntervalMs(double seconds)
{
    const double ms = std::trunc(seconds * 1000.0);
    // The negated comparison also catches NaN, so zero, negative, NaN and sub-millisecond entries
    // all give 500: 0.0004 s truncates to 0 ms. An entry of 1.2345 s gives 1234 ms.
    if (!(ms > 0.0)) {
        return 500;
    }
    // Large entries are clamped to INT_MAX before the cast.
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

int CoerceHistoryLength(long long length)
{
    if (length < 0) return 0;
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

int CoerceDigits(long long digits)
{
    return digits > 3 ? 3 : digits < 0 ? 0 : static_cast<int>(digits);
}

double ParseGraphLimit(const std::string& text)
{
    std::string lower;
    // The lowercase copy is used only for the "auto" test; the number is parsed from the original
    // text.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "auto") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod skips leading blanks and ignores trailing text, so "12abc" gives 12. "inf" and "nan"
    // parse, but they are not finite and so become NaN, that is, automatic.
    const double v = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(v)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

std::string GraphLimitText(double limit)
{
    // %g keeps six significant digits, so 1234567 shows as 1.23457e+06 and reads back as 1234570.
    return std::isnan(limit) ? std::string("auto") : StringPrintf("%g", limit);
}

// ---- Schedule ----------------------------------------------------------------------------------

std::uint32_t UnitMilliseconds(int unit)
{
    // Units other than 2..4 fall back to seconds.
    switch (unit) {
    case 2: return 60000;
    case 3: return 3600000;
    case 4: return 86400000;
    default: return 1000;
    }
}

std::uint32_t ScheduleIntervalMs(std::uint64_t amount, int unit)
{
    const std::uint64_t factor = UnitMilliseconds(unit);
    // Overflow is tested by dividing before multiplying: 49 days (4 233 600 000 ms) fits, while 50
    // days (4 320 000 000 ms) is capped.
    if (amount > 0xFFFFFFFFull / factor) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(amount * factor);
}

std::uint32_t IntervalInUnit(std::uint32_t ms, int unit)
{
    // Integer division rounds down: 90 000 ms expressed in minutes is 1.
    return ms / UnitMilliseconds(unit);
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, int m, int d)
{
    // January and February count as months 11 and 12 of the previous year, so a leap day falls at
    // the end of the counted year. Eras are 400-year cycles of 146097 days, with floor division
    // for negative years.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // doy is the day within a year that starts on 1 March; 153 days per five months gives the
    // repeating month lengths 31, 30, 31, 30, 31.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the sum before the subtraction is exactly 719468, so that date is day 0.
    return era * 146097 + doe - 719468;
}

// The civil date of days since 1970-01-01.
void CivilFromDays(long long z, int* y, int* m, int* d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // This inverts the day-in-era count: the subtractions remove the leap days of the 4-, 100- and
    // 400-year cycles, so the division by 365 gives the year within the era.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

}  // namespace

tLocalTime AddToLocalTime(const tLocalTime& t, long long amount, int unit)
{
    const long long seconds = amount * static_cast<long long>(UnitMilliseconds(unit) / 1000);
    long long total = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second + seconds;
    // Floor division means a negative total still leaves rest in 0..86399. Milliseconds are copied
    // from t unchanged. Example: 2000-02-28 23:00:00 plus 2 hours gives 2000-02-29 01:00:00,
    // because 2000 is a leap year.
    long long days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    long long rest = total - days * 86400;
    tLocalTime r = t;
    CivilFromDays(days, &r.year, &r.month, &r.day);
    r.hour = static_cast<int>(rest / 3600);
    r.minute = static_cast<int>(rest / 60 % 60);
    r.second = static_cast<int>(rest % 60);
    return r;
}

std::array<std::uint8_t, 16> EncodeSystemTime(const tLocalTime& t)
{
    const long long days = DaysFromCivil(t.year, t.month, t.day);
    // C++ % keeps the sign, so days % 7 lies in -6..6 and adding 11 makes it positive. 0 is
    // Sunday: day 0 gives 4, 1970-01-04 gives 0, and 1969-12-31 gives 3.
    const int dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const int fields[8] = {t.year, t.month, dayOfWeek, t.day, t.hour, t.minute, t.second, t.milliseconds};
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        // Each field is stored low byte first, and only its low 16 bits survive.
        bytes[2 * i] = static_cast<std::uint8_t>(fields[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((fields[i] >> 8) & 0xFF);
    }
    return bytes;
}

bool DecodeSystemTime(const std::uint8_t* bytes, std::size_t size, tLocalTime* t)
{
    if (size != 16) {
        return false;
    }
    int f[8];
    for (int i = 0; i < 8; ++i) f[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    // The fields are unsigned 16-bit values, so hour, minute, second and milliseconds need no
    // lower bound. The day of week f[2] is neither checked nor kept, the year is not checked, and
    // day 31 passes for any month.
    if (f[1] < 1 || f[1] > 12 || f[3] < 1 || f[3] > 31 || f[4] > 23 || f[5] > 59 || f[6] > 59 || f[7] > 999) {
        return false;
    }
    *t = {f[0], f[1], f[3], f[4], f[5], f[6], f[7]};
    return true;
}

// ---- Folder picker -----------------------------------------------------------------------------

namespace {

bool IsMalformed(const std::string& path)
{
    if (path.empty()) return true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // Empty paths are refused, as are wildcard, quote, redirection and control characters. A
        // colon is allowed only at index 1, after a drive letter.
        if (c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' || static_cast<unsigned char>(c) < 0x20) {
            return true;
        }
        if (c == ':' && i != 1) return true;
    }
    return false;
}

bool IsDrivePath(const std::string& path)
{
    // A drive path is a letter, a colon and either slash; "C:" alone is too short, so it skips the
    // drive check.
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

}  // namespace

tFolderVerdict CheckFolder(const std::string& path, iFolderProbe& probe, std::string* message)
{
    if (IsMalformed(path)) {
        *message = path + Tr("\nThis is not a valid folder.");
        return tFolderVerdict::Reject;
    }
    if (IsDrivePath(path)) {
        // The root passed on keeps the user's slash, as in "D:/" or "D:\".
        const unsigned type = probe.DriveType(path.substr(0, 3));
        // Types 0 (unknown) and 1 (no root directory) reject the path.
        if (type <= 1) {
            *message = path + Tr("\nThe drive is invalid.");
            return tFolderVerdict::Reject;
        }
    }
    // Because of this order, a malformed path or a bad drive is reported before existence is
    // checked. Any Kind other than 0 or 1 is accepted with an empty message.
    switch (probe.Kind(path)) {
    case 1:
        *message = path + Tr("\nThis is a file not a directory.");
        return tFolderVerdict::Reject;
    case 0:
        *message = path + Tr("\nThis folder does not exist.\n\nDo you want to create it?");
        return tFolderVerdict::AskCreate;
    default:
        message->clear();
        return tFolderVerdict::Accept;
    }
}

std::string CreateFolderFailedText(unsigned driveType)
{
    // The types follow iFolderProbe::DriveType: 2 is removable, 4 remote and 5 CD-ROM. Every other
    // type gets the general permission text.
    switch (driveType) {
    case 2: return Tr("You cannot create this folder.\nThe medium may be write-protected.");
    case 4: return Tr("You do not have permission to create\nthis folder on the network.");
    case 5: return Tr("You cannot create this folder\nas the CD ROM medium is read-only.");
    default: return Tr("You do not have permission\nto create this folder.");
    }
}
