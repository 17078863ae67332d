// The monitor's window logic as plain functions and classes, free of the toolkit: the graph
// arithmetic (round range ends, automatic range, derivative and integral series, coordinate
// mapping), the graph model the chart paints, graph titles and legends, point and dataset
// navigation, the options' coercions, the schedule arithmetic and the folder checks.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class iStatItem;
class tStatSet;

// ---- Graph arithmetic -------------------------------------------------------------------------

// A rectangle of data coordinates.
struct tRange {
    double x0 = 0.0, x1 = 1.0, y0 = 0.0, y1 = 1.0;
};

// One point of a series.
struct tPoint {
    double x, y;
};

// Returns a round value between b and a (a itself when a <= b): the coarsest truncation of a
// that stays above b.
double Shorten(double a, double b);
// Returns the automatic range of the data seen, with margins mx and my (fractions of the width
// and height) rounded outwards by Shorten; a zero-width side is widened by 1 each way.
tRange AutoRange(const tRange& seen, double mx, double my);
// Returns r with every limit that is not NaN (x min, x max, y min, y max) taken over; an empty
// or inverted side then gets a width of 1.
tRange ApplyUserLimits(tRange r, const double limits[4]);
// Returns the points of a series of kind 1 (values), 2 (central-difference derivative) or 3
// (right-end integral) over x and y, or none unless both hold the same count above 2. Points
// whose derivative has no finite value (two equal times) are left out.
std::vector<tPoint> SeriesPoints(const std::vector<double>& x, const std::vector<double>& y, int kind);

// Maps data coordinates to pixels of a plot rectangle and back.
struct tPlotMap {
    double left, top, right, bottom;  // plot rectangle in pixels
    tRange range;                     // data range shown
    // Returns the pixel column of data x.
    double PixelX(double x) const;
    // Returns the pixel row of data y (rows grow downwards).
    double PixelY(double y) const;
    // Returns the data x of a pixel column.
    double DataX(double px) const;
    // Returns the data y of a pixel row.
    double DataY(double py) const;
    // Returns whether a pixel lies in the plot rectangle.
    bool Contains(double px, double py) const;
};

// The drawing style of a series.
struct tSeriesStyle {
    std::uint8_t r, g, b;  // colour
    int lineStyle;         // 0 solid, 2 dotted
    int width;             // pen width in pixels
    const char* suffix;    // English legend suffix, " (red)"
};
// Returns the style of series n (the 14 styles in turn).
const tSeriesStyle& SeriesStyle(int n);

// Returns a readout of data coordinates: "(%g, %g)" plain, or each number in engineering
// notation with 3 digits; brackets "[" "]" for a measured distance.
std::string CoordinateText(double x, double y, int format, bool distance);

// The data of one graph: series with their points and styles, ranges and titles.
class tGraphModel {
public:
    // The most series a graph holds.
    static constexpr int kMaxElements = 100;
    struct tElement {
        std::vector<tPoint> points;  // at most the capacity
        std::uint8_t r = 0, g = 0, b = 0;
        int lineStyle = 0;
        int width = 1;
        bool visible = true;
    };

    // Sets the most points per series (new series and later adds).
    void SetPointCapacity(int capacity) { m_capacity = capacity < 0 ? 0 : capacity; }
    // Selects series n, creating series up to it; false past the last allowed.
    bool SelectElement(int n);
    // Sets the selected series' colour, line style and width.
    void SetElementStyle(std::uint8_t r, std::uint8_t g, std::uint8_t b, int lineStyle, int width);
    // Adds point index of series n; ignored when either is out of range. Widens the data seen.
    void AddPoint(int n, int index, double x, double y);
    // Shows or hides series n.
    void ShowElement(int n, bool visible);
    // Sets the range from the data seen with margins (the current range with no points).
    void AutoRange(double mx, double my);
    // Sets the range shown.
    void SetRange(const tRange& range) { m_range = range; }
    // Applies the user's limits to the range shown.
    void ApplyUserLimits(const double limits[4]) { m_range = ::ApplyUserLimits(m_range, limits); }

    // Titles of the graph and its axes.
    std::string title = "XY Graph", xTitle = "X Axis", yTitle = "Y Axis";
    // Number format of the axis texts and readouts (1 plain, 2 engineering).
    int format = 1;
    // Grid divisions each way.
    int gridDivisions = 5;
    // Data x of a marked point (a vertical line), NaN for none.
    double markerX = std::numeric_limits<double>::quiet_NaN();

    // Returns the series.
    const std::vector<tElement>& Elements() const { return m_elements; }
    // Returns the range shown.
    const tRange& Range() const { return m_range; }
    // Returns the data seen; false when no point was added.
    bool Seen(tRange* seen) const;

private:
    std::vector<tElement> m_elements;
    int m_selected = -1;
    int m_capacity = 2000;
    bool m_anyPoint = false;
    tRange m_seen;
    tRange m_range;
};

// One series of a graph request: a dataset's time item and statistic.
struct tGraphEntry {
    iStatItem* time;
    iStatItem* stat;
    std::string dataset;
};

// Titles and legends of a graph.
struct tGraphTitles {
    std::string graph, xAxis, yAxis;
    std::vector<std::string> legends;  // one per entry; empty for a single entry
    bool showList = false;             // the series list is shown
};
// Returns the titles and legends of a graph of kind 1, 2 or 3 over entries (texts translated).
tGraphTitles BuildGraphTitles(const std::vector<tGraphEntry>& entries, int kind);
// Fills a graph model from entries of kind 1..3: titles, styles, points, automatic range with
// margins 0.1, then the user's limits.
void PrepareGraph(tGraphModel* model, const std::vector<tGraphEntry>& entries, int kind, const double limits[4]);

// ---- Datasets and points ----------------------------------------------------------------------

// The open datasets, the current one and the point shown. Sets are not owned.
class tDatasetList {
public:
    // Appends a set and makes it current.
    void Append(tStatSet* set);
    // Returns whether set is open.
    bool Contains(const tStatSet* set) const;
    // Returns the current set, or null.
    tStatSet* Current() const { return m_current < 0 ? nullptr : m_sets[m_current]; }
    // Returns the open sets in order.
    const std::vector<tStatSet*>& Sets() const { return m_sets; }
    // Closes the current set: the next (wrapping) becomes current, none when it was the only
    // one. Returns the set closed, or null.
    tStatSet* CloseCurrent();
    // Makes the following / preceding set current, wrapping; nothing without a current set.
    void NextSet();
    void PreviousSet();

    // Returns the point index: -1 the latest sample, else an index into the history.
    int Point() const { return m_point; }
    // Point navigation over the current set's time item; nothing without a current set.
    void NextPoint();
    void PreviousPoint();
    void LastPoint();
    void FirstPoint();

private:
    int TimeCount() const;
    std::vector<tStatSet*> m_sets;
    int m_current = -1;
    int m_point = -1;
};

// ---- Options -----------------------------------------------------------------------------------

// Returns the interval of entered seconds: its whole milliseconds, 500 when not above 0.
int CoerceIntervalMs(double seconds);
// Returns a history length: negative becomes 0.
int CoerceHistoryLength(long long length);
// Returns decimal digits: above 3 become 3, below 0 become 0.
int CoerceDigits(long long digits);
// Returns a graph limit of a text: NaN (automatic) for "auto" in any case or a text that does
// not start with a number, else the number.
double ParseGraphLimit(const std::string& text);
// Returns the text of a graph limit: "auto" for NaN, else "%g".
std::string GraphLimitText(double limit);

// ---- Schedule ----------------------------------------------------------------------------------

// A local date and time, as the schedule stores it.
struct tLocalTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0, milliseconds = 0;
};
// Returns the milliseconds of one unit: 1 seconds, 2 minutes, 3 hours, 4 days (seconds else).
std::uint32_t UnitMilliseconds(int unit);
// Returns amount units in milliseconds, capped at the largest 32-bit value.
std::uint32_t ScheduleIntervalMs(std::uint64_t amount, int unit);
// Returns a stored interval in its unit (whole units, rounded down).
std::uint32_t IntervalInUnit(std::uint32_t ms, int unit);
// Returns t plus amount units (negative amounts go back), calendar-correct.
tLocalTime AddToLocalTime(const tLocalTime& t, long long amount, int unit);
// Returns the 16-byte stored form of a time (year, month, day of week, day, hour, minute,
// second, milliseconds; 16-bit little-endian each).
std::array<std::uint8_t, 16> EncodeSystemTime(const tLocalTime& t);
// Reads a stored time; false when the bytes are not a valid time.
bool DecodeSystemTime(const std::uint8_t* bytes, std::size_t size, tLocalTime* t);

// ---- Folder picker -----------------------------------------------------------------------------

// What the folder checks ask of the machine.
class iFolderProbe {
public:
    virtual ~iFolderProbe() = default;
    // Returns the drive type of a root "X:\" (0 unknown, 1 no root directory, 2 removable,
    // 3 fixed, 4 remote, 5 CD-ROM, 6 RAM disk).
    virtual unsigned DriveType(const std::string& root) = 0;
    // Returns 0 when nothing is at path, 1 for a file, 2 for a folder.
    virtual int Kind(const std::string& path) = 0;
    // Creates the folder at path (with its parents); false when it cannot.
    virtual bool Create(const std::string& path) = 0;
};

// The verdict on a typed folder.
enum class tFolderVerdict { Accept, Reject, AskCreate };
// Checks a typed folder; message receives the text to show (the path and the reason).
tFolderVerdict CheckFolder(const std::string& path, iFolderProbe& probe, std::string* message);
// Returns the message shown when creating a folder on a drive of driveType failed.
std::string CreateFolderFailedText(unsigned driveType);
