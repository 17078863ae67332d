// Tests of the monitor's windows on Qt's offscreen platform, and of their plain logic.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeView>
#include <QTreeWidget>
#include <QItemSelectionModel>
#include <QKeyEvent>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "gui/dialogs.h"
#include "gui/graphctrl.h"
#include "gui/monitorlogic.h"
#include "gui/monitorsystem.h"
#include "gui/statsdlg.h"
#include "gui/texts.h"
#include "counters/proccounterquery.h"

// fontconfig keeps its caches until the process ends.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer reads this returned string as suppression rules, one "leak:" pattern per line,
    // so leaks whose stacks pass through the named library are not reported when the test process
    // ends.
    return "leak:libfontconfig\n";
}

namespace {

// A NaN limit stands for "auto": ApplyUserLimits keeps a bound whose limit is NaN, and
// GraphLimitText turns NaN into "auto".
const double kNaN = std::nan("");

// A machine root of its own and the offscreen application, made once.
QApplication* App()
{
    // The lambda runs once, on the first call, because it initialises a function-local static;
    // every later test reuses the same application and the same temporary root.
    static QApplication* app = [] {
        // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable; it is
        // static so the atexit handler can still read it after the lambda returns.
        static char root[] = "/tmp/zynstatsgui.XXXXXX";
        if (mkdtemp(root)) {
            setenv("ZYN_ROOT", root, 1);
            // A captureless lambda can be passed to atexit and can still name the static buffer;
            // at process end it deletes the root with everything the tests wrote under it.
            std::atexit([] { std::filesystem::remove_all(root); });
        }
        // The platform is chosen when QApplication is constructed, so this variable has to be set
        // before the constructor call below.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps references to argc and argv for its whole life, so both live in
        // static storage rather than on this lambda's stack.
        static int argc = 1;
        static char name[] = "zyn_statsgui_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Returns the root that App() created and put into ZYN_ROOT; the CSV logs, the menu-test log and
// the stored schedule all end up in it.
std::string TempDir()
{
    // App() is called first so that ZYN_ROOT is already set when it is read on the next line.
    App();
    return std::getenv("ZYN_ROOT");
}

// Writes a PNG of a widget into the screenshot folder; a failed save is reported as a test failure
// that names the path.
void SaveScreenshot(QWidget* widget, const char* name)
{
    // ZYN_SCREENSHOT_DIR must expand to a string literal, because it is pasted next to other
    // literals below; mkpath also creates any missing parent folders.
    QDir().mkpath(QStringLiteral(ZYN_SCREENSHOT_DIR));
    // The widget is shown and the event queue drained so that layout and painting are done before
    // grab() copies its pixels.
    widget->show();
    QApplication::processEvents();
    const QString path = QStringLiteral(ZYN_SCREENSHOT_DIR "/") + QLatin1String(name) + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// A driver whose counters grow with every read.
class GrowingSource final : public iStatsSource {
public:
    // Each read bumps m_reads, and every field is a function of it, so consecutive samples differ.
    // For example, the third read gives ActiveTags 4000 + 150 * 3 = 4450. The lock matters in the
    // sampling-thread test, where a worker thread calls this while the test thread runs.
    bool ReadStatistics(StatisticsRecord* r) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_reads;
        *r = {};
        r->StatsVersion = 22;
        r->ActiveTags = 4000 + 150 * m_reads;
        // DirtyTags steps through five values (300, 340, 380, 420, 460) and then starts over, so
        // it both rises and falls across samples.
        r->DirtyTags = 300 + 40 * (m_reads % 5);
        r->ActiveBlocks = 9000 + 200 * m_reads;
        r->TotalPagesAllocated = 5000 + 180 * m_reads;
        // CachedFiles is 10 plus the number of reads. After three samples it is 13, and at the
        // first point it is 11; these are the values the title test reads in row 4.
        r->CachedFiles = 10 + m_reads;
        // Read hits grow quadratically in m_reads, from 1030 pages after one read to 2120 after
        // two, so the derivative of this counter is not constant.
        Counter64Set(&r->ReadHitBytes, 4096ull * (1000 * m_reads + 30 * m_reads * m_reads));
        Counter64Set(&r->ReadMissBytes, 4096ull * 400 * m_reads);
        Counter64Set(&r->WriteInsertBytes, 4096ull * 250 * m_reads);
        Counter64Set(&r->UncacheableReadBytes, 4096ull * 90 * m_reads);
        return true;
    }
    // Returns fixed values and touches no member, so it needs no lock; the parameters test calls
    // it directly to fill the record it shows.
    bool ReadParameters(ParametersRecord* r) override
    {
        *r = {};
        r->PhysicalMemoryMB = 16384;
        r->OsMajorVersion = 5;
        r->OsMinorVersion = 2;
        r->OsBuildNumber = 3790;
        r->MaxCacheSizePages = 262144;
        r->HashSize = 65536;
        r->BlocksPerChunk = 2048;
        return true;
    }

private:
    std::mutex m_lock;
    unsigned m_reads = 0;
};

// A clock one second further at every sample.
class StepClock final : public iStatsClock {
public:
    // The clock adds 1000 before returning, so the first sample reads 1000 ms and the next 2000
    // ms. Consecutive samples are therefore exactly one second apart, which is why point 0 is
    // marked at x 0 and point 1 at x 1.
    std::uint32_t TickCountMs() override { return m_tick += 1000; }
    // The text never changes, so every sample carries the same time-of-day text; only the elapsed
    // seconds distinguish the samples.
    std::string DateTimeText() override { return "12/12/2026 4:30:00 PM"; }

private:
    std::uint32_t m_tick = 0;
};

// A window over fakes, sampled by hand.
struct Window {
    // The fakes are declared before env and dlg, so they are built first and destroyed after the
    // window, which holds pointers to them. With persist false nothing is read from or saved to
    // the registry. With sample false no thread runs, and Sample() drives the live set instead.
    explicit Window(bool advanced)
    {
        App();
        env.source = &source;
        env.clock = &clock;
        env.advanced = advanced;
        env.persist = false;
        env.sample = false;
        dlg = std::make_unique<KzStatsDlg>(env);
        // Every OK/Cancel question is answered OK, so commands that warn first (enabling counters,
        // removing them) go ahead without a modal box.
        dlg->setConfirm([](const QString&, const QString&) { return true; });
    }
    // Each step does what the sampling thread and its message would do, in the same order: collect
    // one sample into the live set, then let the window handle it, so rows, title and preview see
    // the new point.
    void Sample(int n)
    {
        for (int i = 0; i < n; ++i) {
            dlg->liveSet()->CollectSample();
            dlg->onSampleMessage();
        }
    }
    // Looks a command up by its English menu text, including the ampersand, as the window
    // registered it.
    bool Enabled(const char* text) { return dlg->action(text)->isEnabled(); }
    GrowingSource source;
    StepClock clock;
    StatsEnvironment env;
    std::unique_ptr<KzStatsDlg> dlg;
};

// A CSV log as the live set writes it: Time, Elapsed Seconds, then the named columns.
std::string WriteCsv(const std::string& name, int rows, double scale, int timeRows = -1)
{
    std::string text = "\"Time\",\"Elapsed Seconds\",\"Read Hit %\",\"Cache Size\"";
    for (int i = 0; i < rows; ++i) {
        text += "\n";
        if (timeRows < 0 || i < timeRows) {
            text += "\"12/12/2026 4:" + std::to_string(10 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                    " PM\",\"" + std::to_string(i) + "\",";
        } else {
            text += ",,";
        }
        // The first stat is 50 + scale * 30 * sin(i / 6 + scale), truncated to an int: with scale
        // 1, row 0 gives 50 + 25.2, written as "75". The second stat climbs by 5000 per row from
        // 1000000.
        text += "\"" + std::to_string(static_cast<int>(50 + scale * 30 * std::sin(i / 6.0 + scale))) + "\",\"" +
                std::to_string(1000000 + i * 5000) + "\"";
    }
    // The file name is joined to TempDir(), so every log lands inside the root that is deleted at
    // exit.
    const std::string path = TempDir() + "/" + name;
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly);
    f.write(text.c_str(), static_cast<qint64>(text.size()));
    return path;
}

// A named item with given values, for titles and graph series.
class ValuesItem final : public iStatItem {
public:
    // A stat item with a fixed history. The text methods return placeholders because the graph
    // tests read only the name and the values.
    ValuesItem(std::string name, std::vector<double> values) : iStatItem(std::move(name)), m_values(std::move(values)) {}
    std::string ValueTextAt(int, int, int) const override { return "-"; }
    std::string ValueText(int, int) const override { return "-"; }
    std::string HexText() const override { return ""; }
    int Count() const override { return static_cast<int>(m_values.size()); }
    // Copies at most n values and returns how many were copied, so a buffer shorter than the
    // history gets a truncated copy instead of an overrun.
    int CopyHistory(double* a, int n) const override
    {
        const int k = std::min(n, Count());
        std::copy(m_values.begin(), m_values.begin() + k, a);
        return k;
    }

private:
    std::vector<double> m_values;
};

}  // namespace

// ---- Graph arithmetic -------------------------------------------------------------------------

TEST(GraphMath, ShortenTable)
{
    // Each case is (a, b, expected) for Shorten(a, b); the trailing comments in the table name the
    // rule each row pins down.
    struct Case { double a, b, expected; };
    const Case cases[] = {
        {3.0, 5.0, 3.0},       // a <= b: a itself
        {0.0, -1.0, 0.0},      // zero stays zero
        {5.3, 4.8, 5.0},       // small gap: every candidate above b, the last one taken
        {12.34, 12.3, 12.34},  // stops before the candidate that reaches b
        {110.0, 99.0, 100.0},  // large gap: coarsest multiple above b
        {110.0, 105.0, 110.0},
        {-5.3, -5.8, -5.4},    // negatives round away from zero
        {14.0, 13.5, 14.0},
    };
    for (const Case& c : cases) {
        // The message streams both inputs, so a failure names the case that failed.
        EXPECT_DOUBLE_EQ(Shorten(c.a, c.b), c.expected) << c.a << " " << c.b;
    }
}

TEST(GraphMath, AutoRangeTable)
{
    struct Case { tRange seen, expected; };
    // With 0.1 margins, a seen range of 0..10 by 0..100 grows by a tenth of its width at each
    // upper end, to 11 and 110, while zero lower ends stay at 0.
    const Case cases[] = {
        {{0, 10, 0, 100}, {0, 11, 0, 110}},
        {{5, 5, 2, 2}, {4, 6, 1, 3}},            // zero width widened by 1 each way
        {{3, 13, 0, 100}, {2.5, 14, 0, 110}},    // a non-zero lower end is shortened twice
    };
    for (const Case& c : cases) {
        const tRange r = AutoRange(c.seen, 0.1, 0.1);
        EXPECT_DOUBLE_EQ(r.x0, c.expected.x0);
        EXPECT_DOUBLE_EQ(r.x1, c.expected.x1);
        EXPECT_DOUBLE_EQ(r.y0, c.expected.y0);
        EXPECT_DOUBLE_EQ(r.y1, c.expected.y1);
    }
}

// The four limits are ordered x0, x1, y0, y1. A y0 of 5 lies above the base top of 3, so y1
// becomes 6 to keep a width of 1. An inverted x pair of 2 and 1 becomes 2..3 in the same way.
TEST(GraphMath, UserLimitsReplaceBoundsAndKeepAWidth)
{
    const tRange base{0, 10, 0, 3};
    const double none[4] = {kNaN, kNaN, kNaN, kNaN};
    const double yMin[4] = {kNaN, kNaN, 5, kNaN};
    const double xInverted[4] = {2, 1, kNaN, kNaN};
    tRange r = ApplyUserLimits(base, none);
    EXPECT_EQ(r.x0, 0); EXPECT_EQ(r.x1, 10); EXPECT_EQ(r.y0, 0); EXPECT_EQ(r.y1, 3);
    r = ApplyUserLimits(base, yMin);
    EXPECT_EQ(r.y0, 5); EXPECT_EQ(r.y1, 6);
    r = ApplyUserLimits(base, xInverted);
    EXPECT_EQ(r.x0, 2); EXPECT_EQ(r.x1, 3);
}

TEST(GraphMath, SeriesKinds)
{
    // The same samples are checked in each kind: kind 1 is the raw points. Kind 2 at x 1 is (4 -
    // 0) / (2 - 0) = 2, and at x 2 it is (9 - 1) / 2 = 4. Kind 3 sums value times step, 1, then 1
    // + 4, then 5 + 9.
    const std::vector<double> x{0, 1, 2, 3}, y{0, 1, 4, 9};
    struct Case { int kind; std::vector<tPoint> expected; };
    const Case cases[] = {
        {1, {{0, 0}, {1, 1}, {2, 4}, {3, 9}}},
        {2, {{1, 2}, {2, 4}}},             // central difference
        {3, {{1, 1}, {2, 5}, {3, 14}}},    // right-end rectangles
    };
    for (const Case& c : cases) {
        const auto points = SeriesPoints(x, y, c.kind);
        ASSERT_EQ(points.size(), c.expected.size()) << c.kind;
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_DOUBLE_EQ(points[i].x, c.expected[i].x);
            EXPECT_DOUBLE_EQ(points[i].y, c.expected[i].y);
        }
    }
    // These edge cases show that fewer than three points draw nothing in kind 1, and that x and y
    // of different lengths draw nothing at all.
    EXPECT_TRUE(SeriesPoints({0, 1}, {5, 6}, 1).empty());          // two points draw nothing
    EXPECT_EQ(SeriesPoints({0, 1, 2}, {5, 6, 9}, 2).size(), 1u);    // three: one derivative point
    EXPECT_DOUBLE_EQ(SeriesPoints({0, 1, 2}, {5, 6, 9}, 2)[0].x, 1.0);
    EXPECT_TRUE(SeriesPoints({0, 1, 2}, {5, 6}, 1).empty());        // counts differ
    // Of the five samples, three share x 1; the duplicated times are skipped, and only two
    // derivative points remain.
    EXPECT_EQ(SeriesPoints({0, 1, 1, 1, 2}, {0, 1, 2, 3, 4}, 2).size(), 2u);  // equal times skipped
}

TEST(GraphMath, MappingTable)
{
    // The map covers pixels 10..110 across and 20..220 down, over data 0..50 by -1..1. X grows
    // rightwards and y grows upwards, so y -1 lands on the bottom pixel 220 and y 1 on the top
    // pixel 20. For example, x 25 maps to 10 + 25 * 100 / 50 = 60.
    tPlotMap map{10, 20, 110, 220, {0, 50, -1, 1}};
    struct Case { double x, y, px, py; };
    const Case cases[] = {{0, -1, 10, 220}, {50, 1, 110, 20}, {25, 0, 60, 120}, {5, 0.5, 20, 70}};
    // Every case is checked in both directions, so DataX and DataY must exactly undo PixelX and
    // PixelY.
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(map.PixelX(c.x), c.px);
        EXPECT_DOUBLE_EQ(map.PixelY(c.y), c.py);
        EXPECT_DOUBLE_EQ(map.DataX(c.px), c.x);
        EXPECT_DOUBLE_EQ(map.DataY(c.py), c.y);
    }
    EXPECT_TRUE(map.Contains(10, 20));
    EXPECT_FALSE(map.Contains(9, 100));
    // With the flag set the text is bracketed and uses engineering suffixes with three decimals:
    // 1500 becomes 1.500k and 0.25 becomes 250.000m; without it, the plain shortest form is
    // printed in parentheses.
    EXPECT_EQ(CoordinateText(1.5, -2, 1, false), "(1.5, -2)");
    EXPECT_EQ(CoordinateText(1500, 0.25, 2, true), "[1.500k, 250.000m]");
}

TEST(GraphMath, StylesTakeTurns)
{
    // Style 14 carries the same red suffix that the first legend gets, and its line style is 0,
    // while style 7 is drawn with line style 2 at width 1.
    EXPECT_STREQ(SeriesStyle(14).suffix, " (red)");
    EXPECT_EQ(SeriesStyle(14).lineStyle, 0);
    EXPECT_EQ(SeriesStyle(7).lineStyle, 2);
    EXPECT_EQ(SeriesStyle(7).width, 1);
    EXPECT_EQ(SeriesStyle(3).g, 198);
    tGraphModel model;
    // Element 99 can be selected but 100 cannot, so the model has a fixed number of series slots.
    EXPECT_TRUE(model.SelectElement(99));
    EXPECT_FALSE(model.SelectElement(100));
    // With room for two points, a point at index 2 and a point in series 100 are both dropped, so
    // nothing has been seen and Seen() returns false.
    model.SetPointCapacity(2);
    model.AddPoint(0, 2, 1, 1);   // past the capacity
    model.AddPoint(100, 0, 1, 1); // past the series
    tRange seen;
    EXPECT_FALSE(model.Seen(&seen));
}

TEST(GraphTitles, SingleAndComparisons)
{
    ValuesItem hit("Read Hit %", {}), size("Cache Size", {});
    // A single series of kind 2 gets a title of dataset, stat and "Derivative", a y axis of the
    // stat's name with "/sec", and no series list.
    auto t = BuildGraphTitles({{nullptr, &hit, "ZynLive!"}}, 2);
    EXPECT_EQ(t.graph, "ZynLive! - Read Hit % Derivative");
    EXPECT_EQ(t.yAxis, "Read Hit % /sec");
    EXPECT_EQ(t.xAxis, "Elapsed Seconds");
    EXPECT_FALSE(t.showList);

    // The same stat over three datasets becomes a "Stat Comparison": each legend is the dataset
    // name with its colour, and the series list is shown.
    t = BuildGraphTitles({{nullptr, &hit, "ZynLive!"}, {nullptr, &hit, "a.csv"}, {nullptr, &hit, "b.csv"}}, 1);
    EXPECT_EQ(t.graph, "Read Hit % Stat Comparison");
    EXPECT_EQ(t.yAxis, "Stat Units");
    EXPECT_EQ(t.legends, (std::vector<std::string>{"ZynLive! (red)", "a.csv (blue)", "b.csv (purple)"}));
    EXPECT_TRUE(t.showList);

    // Two stats from one dataset put the dataset name in the graph title and the stat names in the
    // legends.
    t = BuildGraphTitles({{nullptr, &hit, "ZynLive!"}, {nullptr, &size, "ZynLive!"}}, 3);
    EXPECT_EQ(t.graph, "ZynLive! Integrals");
    EXPECT_EQ(t.yAxis, "Stat Units *sec");
    EXPECT_EQ(t.legends[1], "Cache Size (blue)");

    // When both the datasets and the stats differ, the title is generic, and each legend carries
    // the dataset, the stat and the colour.
    t = BuildGraphTitles({{nullptr, &hit, "ZynLive!"}, {nullptr, &size, "a.csv"}}, 2);
    EXPECT_EQ(t.graph, "Derivative Comparison");
    EXPECT_EQ(t.legends[0], "ZynLive! - Read Hit % -  (red)");
}

TEST(GraphTitles, ShortTimeColumnDrawsNothing)
{
    // The time column has three values and "Read Hit %" has four. Because the counts differ, that
    // element gets no points, while "Cache Size", with three values, is drawn.
    ValuesItem time("Elapsed Seconds", {0, 1, 2}), stat("Read Hit %", {1, 2, 3, 4}), ok("Cache Size", {3, 4, 5});
    tGraphModel model;
    const double none[4] = {kNaN, kNaN, kNaN, kNaN};
    PrepareGraph(&model, {{&time, &stat, "a.csv"}, {&time, &ok, "a.csv"}}, 1, none);
    ASSERT_EQ(model.Elements().size(), 2u);
    EXPECT_TRUE(model.Elements()[0].points.empty());
    EXPECT_EQ(model.Elements()[1].points.size(), 3u);
    // The seen y range is 3..5 from the one drawn series, and the top end gains a tenth of its
    // width of 2, giving 5.2.
    EXPECT_DOUBLE_EQ(model.Range().y1, 5.2);
}

// ---- Datasets and points ----------------------------------------------------------------------

TEST(Navigation, PointsWrapOverTheTimeItem)
{
    // The 4-row log gives points 0..3. -1 stands for the latest point, which is also the value
    // with no current set.
    tCsvFileSet set;
    ASSERT_TRUE(set.Load(WriteCsv("nav.csv", 4, 1)));
    tDatasetList list;
    list.NextPoint();
    EXPECT_EQ(list.Point(), -1);  // no current set: nothing
    list.Append(&set);
    list.NextPoint();
    EXPECT_EQ(list.Point(), 0);   // from the latest to the first
    list.PreviousPoint();
    EXPECT_EQ(list.Point(), 3);   // from the first to the last
    list.NextPoint();
    EXPECT_EQ(list.Point(), 0);   // past the last to the first
    list.LastPoint();
    list.PreviousPoint();
    EXPECT_EQ(list.Point(), 3);
    list.FirstPoint();
    EXPECT_EQ(list.Point(), 0);
}

TEST(Navigation, DatasetsWrapAndClose)
{
    // The list only points at the sets, which live on the stack here. Append makes the newest set
    // current, and NextSet and PreviousSet wrap around both ends.
    tCsvFileSet a, b, c;
    tDatasetList list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    EXPECT_EQ(list.Current(), &c);
    list.NextSet();
    EXPECT_EQ(list.Current(), &a);
    list.PreviousSet();
    EXPECT_EQ(list.Current(), &c);
    // CloseCurrent returns the set it removed and moves to the following one, wrapping to the
    // front. Closing the last one leaves null, and later calls return null.
    EXPECT_EQ(list.CloseCurrent(), &c);
    EXPECT_EQ(list.Current(), &a);  // the next one, wrapping
    list.NextSet();
    EXPECT_EQ(list.CloseCurrent(), &b);
    EXPECT_EQ(list.Current(), &a);
    EXPECT_EQ(list.CloseCurrent(), &a);
    EXPECT_EQ(list.Current(), nullptr);
    list.NextSet();
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(list.CloseCurrent(), nullptr);
}

// ---- Options -----------------------------------------------------------------------------------

TEST(Options, Coercions)
{
    // Seconds are turned into milliseconds and truncated. A result below 1 ms, such as 0.4 ms, or
    // a negative value falls back to 500, while 1.9 ms still gives 1.
    EXPECT_EQ(CoerceIntervalMs(0.0004), 500);
    EXPECT_EQ(CoerceIntervalMs(-1), 500);
    EXPECT_EQ(CoerceIntervalMs(1.5), 1500);
    EXPECT_EQ(CoerceIntervalMs(0.0019), 1);
    EXPECT_EQ(CoerceHistoryLength(-5), 0);
    EXPECT_EQ(CoerceHistoryLength(700), 700);
    // Digits outside the allowed range are replaced: 7 becomes 3 and -1 becomes 0, while 2 is
    // kept.
    EXPECT_EQ(CoerceDigits(7), 3);
    EXPECT_EQ(CoerceDigits(-1), 0);
    EXPECT_EQ(CoerceDigits(2), 2);
    // Limit text that does not start with a number, in any letter case, parses as NaN, meaning
    // auto; a leading number is kept even with trailing junk, so "3x" gives 3.
    EXPECT_TRUE(std::isnan(ParseGraphLimit("AuTo")));
    EXPECT_TRUE(std::isnan(ParseGraphLimit("abc")));
    EXPECT_TRUE(std::isnan(ParseGraphLimit("")));
    EXPECT_DOUBLE_EQ(ParseGraphLimit("12.5"), 12.5);
    EXPECT_DOUBLE_EQ(ParseGraphLimit("3x"), 3.0);
    EXPECT_EQ(GraphLimitText(kNaN), "auto");
    EXPECT_EQ(GraphLimitText(0.25), "0.25");
}

TEST(Options, DialogTakesCoercedValues)
{
    App();
    StatsConfig config;
    OptionsDialog dialog(config);
    EXPECT_EQ(dialog.intervalEdit()->text(), QStringLiteral("1.000000"));
    EXPECT_EQ(dialog.limitEdit(0)->text(), QStringLiteral("auto"));
    // These edits go through the same coercions as above: 0.0004 s becomes 500 ms, -3 history
    // becomes 0, 9 digits becomes 3, and "junk" becomes auto.
    dialog.intervalEdit()->setText(QStringLiteral("0.0004"));
    dialog.historyEdit()->setText(QStringLiteral("-3"));
    dialog.digitsEdit()->setText(QStringLiteral("9"));
    dialog.limitEdit(0)->setText(QStringLiteral("AUTO"));
    dialog.limitEdit(1)->setText(QStringLiteral("100"));
    dialog.limitEdit(2)->setText(QStringLiteral("junk"));
    // Unchecking the engineering box disables the digits field at once and makes takeOver store
    // format 1.
    dialog.engineeringBox()->setChecked(false);
    EXPECT_FALSE(dialog.digitsEdit()->isEnabled());
    dialog.takeOver(&config);
    EXPECT_EQ(config.interval, 500);
    EXPECT_EQ(config.historyLength, 0);
    EXPECT_EQ(config.digits, 3);
    EXPECT_EQ(config.format, 1);
    EXPECT_TRUE(std::isnan(config.graphLimits[0]));
    EXPECT_EQ(config.graphLimits[1], 100);
    EXPECT_TRUE(std::isnan(config.graphLimits[2]));
}

// ---- Schedule ----------------------------------------------------------------------------------

TEST(Schedule, Arithmetic)
{
    // The cases fix the unit codes: 1 adds seconds (90 gives one minute thirty), 2 minutes, 3
    // hours and 4 days. The rows cross a day end, a year end, a leap day and, going backwards, a
    // month start.
    struct Case { tLocalTime t; long long amount; int unit; tLocalTime expected; };
    const Case cases[] = {
        {{2026, 12, 12, 10, 15, 0}, 2, 3, {2026, 12, 12, 12, 15, 0}},
        {{2026, 12, 12, 23, 30, 0}, 1, 3, {2026, 12, 13, 0, 30, 0}},
        {{2026, 12, 31, 8, 0, 0}, 1, 4, {2027, 1, 1, 8, 0, 0}},
        {{2024, 2, 28, 8, 0, 0}, 1, 4, {2024, 2, 29, 8, 0, 0}},
        {{2026, 3, 1, 0, 0, 30}, -1, 2, {2026, 2, 28, 23, 59, 30}},
        {{2026, 1, 1, 0, 0, 0}, 90, 1, {2026, 1, 1, 0, 1, 30}},
    };
    for (const Case& c : cases) {
        const tLocalTime r = AddToLocalTime(c.t, c.amount, c.unit);
        EXPECT_EQ(std::tie(r.year, r.month, r.day, r.hour, r.minute, r.second),
                  std::tie(c.expected.year, c.expected.month, c.expected.day, c.expected.hour, c.expected.minute,
                           c.expected.second));
    }
    // IntervalInUnit truncates, so 90000 ms is 1 minute. ScheduleIntervalMs(5, 3) is 5 hours, or
    // 18000000 ms, while 100 days exceeds 32 bits and is capped at the largest value.
    EXPECT_EQ(IntervalInUnit(90000, 2), 1u);
    EXPECT_EQ(IntervalInUnit(15000, 1), 15u);
    EXPECT_EQ(ScheduleIntervalMs(5, 3), 18000000u);
    EXPECT_EQ(ScheduleIntervalMs(100, 4), 0xFFFFFFFFu);  // capped
    // The year is stored low byte first in bytes 0 and 1, and byte 4 holds the weekday. Decoding a
    // buffer one byte shorter than the encoding fails.
    const auto bytes = EncodeSystemTime({2026, 12, 12, 16, 30, 5, 0});
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 2026);
    EXPECT_EQ(bytes[4], 6);  // a Saturday
    tLocalTime back;
    ASSERT_TRUE(DecodeSystemTime(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.hour, 16);
    EXPECT_EQ(back.second, 5);
    EXPECT_FALSE(DecodeSystemTime(bytes.data(), 15, &back));
}

TEST(Schedule, DialogStopsAfterTwoHoursAndWritesTheValues)
{
    App();
    // With "now" at 10:15, the loaded defaults have a 15 s interval and an end one minute earlier.
    tScheduleSettings stored = LoadSchedule({2026, 12, 12, 10, 15, 0});
    EXPECT_EQ(stored.intervalMs, 15000u);
    EXPECT_EQ(stored.end.minute, 14);  // one minute before now
    stored.intervalMs = 90000;
    stored.unit = 2;
    std::vector<tScheduleSettings> applied;
    // The apply callback records the settings and then stores them with ApplySchedule, which is
    // what makes the later LoadSchedule call read them back. The dialog's clock is pinned at
    // 10:15.
    SchedulingDialog dialog(stored, [&](const tScheduleSettings& s) { applied.push_back(s); ApplySchedule(s); },
                            [] { return tLocalTime{2026, 12, 12, 10, 15, 0}; });
    // The 90000 ms interval is shown as 1 minute, dropping the odd 30 s, so the applied interval
    // comes back as 60000 ms.
    EXPECT_EQ(dialog.intervalBox()->value(), 1);  // 90000 ms in minutes
    EXPECT_EQ(dialog.stopAfterBox()->value(), 1);
    EXPECT_EQ(dialog.stopAfterUnit()->currentIndex(), 3);  // days
    // Apply stays disabled until a setting changes; choosing "stop after 2 hours" enables it.
    EXPECT_FALSE(dialog.applyButton()->isEnabled());
    dialog.stopAfterButton()->setChecked(true);
    dialog.stopAfterBox()->setValue(2);
    dialog.stopAfterUnit()->setCurrentIndex(2);  // hours
    EXPECT_TRUE(dialog.applyButton()->isEnabled());
    dialog.accept();
    ASSERT_EQ(applied.size(), 1u);
    // The stop time is 10:15 plus two hours, on the same day.
    EXPECT_EQ(applied[0].end.hour, 12);
    EXPECT_EQ(applied[0].end.minute, 15);
    EXPECT_EQ(applied[0].end.day, 12);
    EXPECT_EQ(applied[0].intervalMs, 60000u);
    EXPECT_EQ(applied[0].unit, 2u);
    // A quite different "now" is passed here, so values that match the applied ones prove they
    // were read from storage and not from defaults.
    const tScheduleSettings reread = LoadSchedule({2000, 1, 1, 0, 0, 0});
    EXPECT_EQ(reread.intervalMs, 60000u);
    EXPECT_EQ(reread.unit, 2u);
    EXPECT_EQ(reread.end.hour, 12);
    EXPECT_EQ(reread.directory, stored.directory);
}

// ---- Folder picker -----------------------------------------------------------------------------

namespace {

class FakeProbe final : public iFolderProbe {
public:
    // Drive letters that are not in the table report type 1, which CheckFolder turns into "The
    // drive is invalid". A path kind of 2 is a folder, 1 is a file and 0 does not exist.
    unsigned DriveType(const std::string& root) override { return drives.count(root[0]) ? drives[root[0]] : 1; }
    int Kind(const std::string& path) override { return kinds.count(path) ? kinds[path] : 0; }
    // Records every path it is asked to create, so tests can tell whether creation was attempted
    // even when it fails.
    bool Create(const std::string& path) override
    {
        created.push_back(path);
        return createWorks;
    }
    std::map<char, unsigned> drives{{'c', 3}, {'e', 2}, {'r', 5}, {'n', 4}};
    std::map<std::string, int> kinds{{"c:\\data", 2}, {"c:\\file.txt", 1}};
    std::vector<std::string> created;
    bool createWorks = true;
};

}  // namespace

TEST(FolderPicker, Messages)
{
    FakeProbe probe;
    struct Case { const char* path; tFolderVerdict verdict; const char* message; };
    // Every message starts with the path and a newline, even for an empty path, and an accepted
    // folder leaves the message empty.
    const Case cases[] = {
        {"", tFolderVerdict::Reject, "\nThis is not a valid folder."},
        {"c:\\a*b", tFolderVerdict::Reject, "c:\\a*b\nThis is not a valid folder."},
        {"q:\\logs", tFolderVerdict::Reject, "q:\\logs\nThe drive is invalid."},
        {"c:\\file.txt", tFolderVerdict::Reject, "c:\\file.txt\nThis is a file not a directory."},
        {"c:\\new", tFolderVerdict::AskCreate, "c:\\new\nThis folder does not exist.\n\nDo you want to create it?"},
        {"c:\\data", tFolderVerdict::Accept, ""},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(CheckFolder(c.path, probe, &message), c.verdict) << c.path;
        EXPECT_EQ(message, c.message) << c.path;
    }
    // The failure text depends on the drive type that is passed in; types 2, 4 and 5 have their
    // own texts, and 3 gets the plain permission text.
    EXPECT_EQ(CreateFolderFailedText(2), "You cannot create this folder.\nThe medium may be write-protected.");
    EXPECT_EQ(CreateFolderFailedText(4), "You do not have permission to create\nthis folder on the network.");
    EXPECT_EQ(CreateFolderFailedText(5), "You cannot create this folder\nas the CD ROM medium is read-only.");
    EXPECT_EQ(CreateFolderFailedText(3), "You do not have permission\nto create this folder.");
}

TEST(FolderPicker, DialogAsksAndCreates)
{
    App();
    FakeProbe probe;
    DirDialog dialog(nullptr, &probe);
    std::vector<std::pair<QString, bool>> asked;
    bool answer = true;
    // The ask callback receives the text and whether it is a yes/no question; its return value is
    // the user's answer.
    dialog.setAsk([&](const QString& text, bool yesNo) { asked.emplace_back(text, yesNo); return answer; });
    EXPECT_TRUE(dialog.checkFolder(QStringLiteral("c:\\data")));
    EXPECT_TRUE(asked.empty());
    // A missing folder asks one yes/no question, creates the folder and returns true, while an
    // existing one asks nothing.
    EXPECT_TRUE(dialog.checkFolder(QStringLiteral("c:\\new")));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].second);
    EXPECT_EQ(probe.created, std::vector<std::string>{"c:\\new"});
    probe.createWorks = false;
    // When creation fails, a second message follows the question, with the text for the drive's
    // type (type 2 on e:), so the count of questions goes from 1 to 3.
    EXPECT_FALSE(dialog.checkFolder(QStringLiteral("e:\\new")));
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].first.toStdString(), "You cannot create this folder.\nThe medium may be write-protected.");
    answer = false;
    // Answering No stops before Create, so the list of created paths stays at two.
    EXPECT_FALSE(dialog.checkFolder(QStringLiteral("c:\\other")));
    EXPECT_EQ(probe.created.size(), 2u);  // No: nothing created
    EXPECT_FALSE(dialog.checkFolder(QStringLiteral("c:\\file.txt")));
}

// ---- Main window -------------------------------------------------------------------------------

TEST(MainWindow, MenuStatesThroughCountersAndLog)
{
    // Advanced mode starts with counters off, so the three counter-list commands are greyed. While
    // the live set is open, reopening it is disabled.
    Window w(true);
    w.dlg->config().filename = TempDir() + "/menulog";
    EXPECT_FALSE(w.Enabled("Sto&p Log"));
    EXPECT_TRUE(w.Enabled("&Start Log..."));
    EXPECT_FALSE(w.Enabled("Open Z&ynLive!"));
    EXPECT_TRUE(w.Enabled("&Enable Counters"));
    EXPECT_FALSE(w.dlg->action("&Enable Counters")->isChecked());
    EXPECT_FALSE(w.Enabled("&Add Counters"));
    EXPECT_FALSE(w.Enabled("&Remove Counters"));
    EXPECT_FALSE(w.Enabled("Restore &Default Counter List"));

    w.dlg->toggleCounters();  // on, after the warning
    EXPECT_TRUE(w.dlg->action("&Enable Counters")->isChecked());
    EXPECT_TRUE(w.Enabled("&Add Counters"));
    EXPECT_TRUE(w.Enabled("&Remove Counters"));
    EXPECT_TRUE(w.Enabled("Restore &Default Counter List"));

    // While logging, the counter commands are locked, and only "Stop Log" is available among the
    // log commands.
    w.dlg->startLog(false);
    ASSERT_TRUE(w.dlg->liveSet()->IsLogging());
    EXPECT_FALSE(w.Enabled("&Start Log..."));
    EXPECT_TRUE(w.Enabled("Sto&p Log"));
    EXPECT_FALSE(w.Enabled("&Enable Counters"));
    EXPECT_FALSE(w.Enabled("&Add Counters"));
    EXPECT_FALSE(w.Enabled("&Remove Counters"));
    EXPECT_FALSE(w.Enabled("Restore &Default Counter List"));
    w.Sample(2);

    // Stopping writes the log under the configured file name with a numbered suffix, and the
    // counter commands come back.
    w.dlg->stopLog();
    EXPECT_TRUE(w.Enabled("&Start Log..."));
    EXPECT_FALSE(w.Enabled("Sto&p Log"));
    EXPECT_TRUE(w.Enabled("&Enable Counters"));
    EXPECT_TRUE(w.Enabled("&Add Counters"));
    EXPECT_TRUE(std::filesystem::exists(TempDir() + "/menulog_000000.csv"));

    // Turning counters off asks nothing and drops their rows, leaving only the driver statistics.
    w.dlg->toggleCounters();  // off, without asking
    EXPECT_FALSE(w.dlg->action("&Enable Counters")->isChecked());
    EXPECT_FALSE(w.Enabled("&Add Counters"));
    EXPECT_EQ(w.dlg->tableModel()->rowCount(), w.dlg->liveSet()->DriverStatCount());
}

TEST(MainWindow, BasicModeGreysPerfmonAndCloseReopensLive)
{
    // Basic mode greys the whole counter menu and shows 11 rows. Closing the live set leaves no
    // current dataset, an empty table and the "No Data" title.
    Window w(false);
    EXPECT_FALSE(w.dlg->perfmonMenu()->isEnabled());
    EXPECT_EQ(w.dlg->tableModel()->rowCount(), 11);
    w.dlg->closeCurrent();
    EXPECT_EQ(w.dlg->datasets().Current(), nullptr);
    EXPECT_EQ(w.dlg->tableModel()->rowCount(), 0);
    EXPECT_EQ(w.dlg->windowTitle(), QStringLiteral("ZYN Stats - No Data"));
    EXPECT_TRUE(w.Enabled("Open Z&ynLive!"));
    w.dlg->nextDataset();  // nothing current: nothing happens
    EXPECT_EQ(w.dlg->datasets().Current(), nullptr);
    // Closing only removes the live set from the list; it keeps collecting samples, so reopening
    // shows history gathered meanwhile.
    w.Sample(1);           // samples still run with the live set closed
    EXPECT_EQ(w.dlg->liveSet()->GetTimeItem()->Count(), 1);
    w.dlg->openLive();
    EXPECT_FALSE(w.Enabled("Open Z&ynLive!"));
    EXPECT_EQ(w.dlg->tableModel()->rowCount(), 11);
}

TEST(MainWindow, TitleAndRowsFollowPointsAndDatasets)
{
    Window w(false);
    w.Sample(3);
    // The latest point is named "last/current point" in the title, while a fixed point shows its
    // index in parentheses after the dataset name.
    EXPECT_EQ(w.dlg->windowTitle(), QStringLiteral("ZYN Stats - ZynLive! (last/current point)"));
    const QModelIndex openFiles = w.dlg->tableModel()->index(4, 1);
    EXPECT_EQ(w.dlg->tableModel()->data(openFiles, Qt::DisplayRole).toString(), QStringLiteral("13.000"));
    w.dlg->nextPoint();
    EXPECT_EQ(w.dlg->windowTitle(), QStringLiteral("ZYN Stats - ZynLive!(0)"));
    EXPECT_EQ(w.dlg->tableModel()->data(openFiles, Qt::DisplayRole).toString(), QStringLiteral("11.000"));
    EXPECT_DOUBLE_EQ(w.dlg->preview()->model().markerX, 0.0);  // the point is marked in the chart
    w.dlg->previousPoint();
    w.dlg->previousPoint();
    EXPECT_EQ(w.dlg->datasets().Point(), 1);
    EXPECT_DOUBLE_EQ(w.dlg->preview()->model().markerX, 1.0);
    // A new sample does not move a chosen point, so the title still names point 1.
    w.Sample(1);  // the point shown stays
    EXPECT_EQ(w.dlg->windowTitle(), QStringLiteral("ZYN Stats - ZynLive!(1)"));
    w.dlg->lastPoint();
    // Opening a CSV makes it the current dataset, and a missing file returns false without
    // changing the list.
    ASSERT_TRUE(w.dlg->openCsv(QString::fromStdString(WriteCsv("title.csv", 5, 1))));
    EXPECT_EQ(w.dlg->windowTitle(), QStringLiteral("ZYN Stats - title.csv (last/current point)"));
    EXPECT_FALSE(w.dlg->openCsv(QString::fromStdString(TempDir() + "/missing.csv")));
    // There are two datasets, so Next from the CSV wraps to the live set, and Previous goes back.
    w.dlg->nextDataset();
    EXPECT_EQ(w.dlg->datasets().Current(), w.dlg->liveSet());
    w.dlg->previousDataset();
    EXPECT_EQ(w.dlg->datasets().Current()->GetName(), "title.csv");
    w.dlg->closeAll();
    EXPECT_EQ(w.dlg->datasets().Current(), nullptr);
}

// The keys are sent to the table view, so the window's event filter handles them.
TEST(MainWindow, KeysMovePointsAndDatasets)
{
    Window w(false);
    w.Sample(3);
    ASSERT_TRUE(w.dlg->openCsv(QString::fromStdString(WriteCsv("keys.csv", 5, 1))));
    auto press = [&](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(w.dlg->table(), &event);
    };
    // Right goes from the latest point to 0, Left from 0 wraps to the last point, Home goes to 0,
    // End back to -1, and plus and minus step through the datasets.
    press(Qt::Key_Right);
    EXPECT_EQ(w.dlg->datasets().Point(), 0);
    press(Qt::Key_Left);
    EXPECT_EQ(w.dlg->datasets().Point(), 4);  // the CSV set's last point
    press(Qt::Key_Home);
    EXPECT_EQ(w.dlg->datasets().Point(), 0);
    press(Qt::Key_End);
    EXPECT_EQ(w.dlg->datasets().Point(), -1);
    press(Qt::Key_Plus);
    EXPECT_EQ(w.dlg->datasets().Current(), w.dlg->liveSet());
    press(Qt::Key_Minus);
    EXPECT_EQ(w.dlg->datasets().Current()->GetName(), "keys.csv");
    press(Qt::Key_Minus, Qt::KeypadModifier);  // the keypad's minus is not the dataset key
    EXPECT_EQ(w.dlg->datasets().Current()->GetName(), "keys.csv");
}

// Row 3 is a driver statistic, so removal asks once and then leaves the counter list unchanged.
TEST(MainWindow, RemoveAsksFirstAndKeepsDriverStatistics)
{
    Window w(true);
    int asked = 0;
    w.dlg->setConfirm([&](const QString& title, const QString&) {
        ++asked;
        EXPECT_EQ(title, QStringLiteral("Perfmon Warning"));
        return true;
    });
    const auto counters = w.dlg->config().counters;
    w.dlg->table()->selectionModel()->select(w.dlg->tableModel()->index(3, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w.dlg->removeCounters();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(w.dlg->config().counters, counters);
    // With every question now answered Cancel, restoring the default list does nothing.
    w.dlg->setConfirm([&](const QString&, const QString&) { return false; });
    w.dlg->config().counters = {"\\Processor(_Total)\\% Processor Time"};
    w.dlg->restoreDefaultCounters();  // cancelled: the list stays
    EXPECT_EQ(w.dlg->config().counters.size(), 1u);
}

// This test uses the real sampling thread and the machine's clock. The loop wakes the sampler and
// pumps events so the window answers each sample message, and it gives up after 5 s.
TEST(MainWindow, SamplingThreadHandshakeAndShutdown)
{
    App();
    GrowingSource source;
    StatsEnvironment env;
    env.source = &source;
    env.persist = false;
    auto dlg = std::make_unique<KzStatsDlg>(env);
    QElapsedTimer timer;
    timer.start();
    while (dlg->liveSet()->GetTimeItem()->Count() < 2 && timer.elapsed() < 5000) {
        dlg->liveSet()->Wake();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    EXPECT_GE(dlg->liveSet()->GetTimeItem()->Count(), 2);
    // Destroying the window while the sampler may be waiting must not hang; the test passes only
    // if reset() returns.
    dlg.reset();  // the sampler may be waiting for a handshake nobody answers now
}

TEST(MainWindow, ScreenshotsOfBothModes)
{
    for (bool advanced : {false, true}) {
        Window w(advanced);
        w.Sample(30);
        // "Read Hit %" sits at row 16 in advanced mode and at row 6 in basic mode. Making it
        // current redraws the preview, whose y title becomes that stat's name.
        w.dlg->table()->setCurrentIndex(w.dlg->tableModel()->index(advanced ? 16 : 6, 0));  // Read Hit %
        EXPECT_EQ(w.dlg->preview()->model().yTitle, "Read Hit %");
        w.dlg->resize(advanced ? 820 : 720, advanced ? 720 : 560);
        for (int i = 0; i < 6; ++i) w.dlg->table()->setColumnWidth(i, i == 0 ? (advanced ? 250 : 180) : i == 1 ? 150 : 95);
        SaveScreenshot(w.dlg.get(), advanced ? "main_advanced" : "main_basic");
    }
}

TEST(MainWindow, GraphOfThreeSeriesOverEveryDataset)
{
    Window w(false);
    w.Sample(40);
    ASSERT_TRUE(w.dlg->openCsv(QString::fromStdString(WriteCsv("run1.csv", 40, 1.0))));
    ASSERT_TRUE(w.dlg->openCsv(QString::fromStdString(WriteCsv("run2.csv", 40, 1.6))));
    w.dlg->nextDataset();  // back to the live set
    ASSERT_EQ(w.dlg->datasets().Current(), w.dlg->liveSet());
    const QModelIndex row = w.dlg->tableModel()->index(6, 0);  // Read Hit %
    ASSERT_EQ(w.dlg->tableModel()->data(row, Qt::DisplayRole).toString(), QStringLiteral("Read Hit %"));
    w.dlg->table()->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Kind 1 over every dataset gives one series per dataset: the live set, then run1, then run2,
    // with 40 points each.
    auto* graph = static_cast<GraphDialog*>(w.dlg->graphSelected(1, false));
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->graph()->model().title, "Read Hit % Stat Comparison");
    ASSERT_EQ(graph->seriesList()->count(), 3);
    EXPECT_EQ(graph->seriesList()->item(1)->text(), QStringLiteral("run1.csv (blue)"));
    for (const auto& e : graph->graph()->model().Elements()) EXPECT_EQ(e.points.size(), 40u);
    graph->resize(900, 460);
    SaveScreenshot(graph, "graph_three_series");
    // Unchecking an entry in the list hides its series in the chart without removing it.
    graph->seriesList()->item(2)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(graph->graph()->model().Elements()[2].visible);
    // Kind 2 on the current dataset alone draws one series and hides the list. The central
    // difference drops the first and last of the 40 samples, leaving 38 points.
    auto* single = static_cast<GraphDialog*>(w.dlg->graphSelected(2, true));
    ASSERT_NE(single, nullptr);
    EXPECT_FALSE(single->seriesList()->isVisibleTo(single));
    EXPECT_EQ(single->graph()->model().Elements()[0].points.size(), 38u);
}

TEST(MainWindow, ParametersDialogScreenshot)
{
    App();
    GrowingSource source;
    ParametersRecord record;
    source.ReadParameters(&record);
    ParametersDialog dialog(record, nullptr);
    const QTreeWidget* list = dialog.list();
    // The list starts with a heading row whose value column is empty and holds more than 30 rows
    // in all.
    ASSERT_GT(list->topLevelItemCount(), 30);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("-- Registry Info --"));
    EXPECT_TRUE(list->topLevelItem(0)->text(1).isEmpty());
    SaveScreenshot(&dialog, "parameters");
}

// ---- Texts -------------------------------------------------------------------------------------

TEST(Texts, JapaneseCatalogueCoversTheWindows)
{
    const char* const texts[] = {"Open Z&ynLive!", "&Start Log...", "Sto&p Log", "Statistic Name", "Elapsed Seconds",
                                 " Stat Comparison", " (yellow dot)", "\nThe drive is invalid.", "Select Folder",
                                 "Schedule Logging", "Perfmon Warning", "ZYN Parameters", "Options"};
    // Counts the texts that lack a Japanese entry; 0 means every listed window text is translated.
    EXPECT_EQ(MissingJapaneseTexts(texts, static_cast<int>(std::size(texts))), 0);
    // The catalogue choice is global, so it is switched back at the end, and the window is built
    // inside a block so it is gone before that switch.
    SelectJapaneseTexts(true);
    EXPECT_EQ(CatalogueText(2003), "データなし");
    EXPECT_STREQ(Tr("Statistic Name"), "統計名");
    {
        Window w(false);
        w.Sample(4);
        EXPECT_TRUE(w.dlg->windowTitle().startsWith(QStringLiteral("ZYN 統計 - ")));
        w.dlg->resize(720, 560);
        for (int i = 0; i < 6; ++i) w.dlg->table()->setColumnWidth(i, i == 0 ? 180 : i == 1 ? 150 : 95);
        SaveScreenshot(w.dlg.get(), "main_basic_japanese");
    }
    SelectJapaneseTexts(false);
    EXPECT_STREQ(Tr("Statistic Name"), "Statistic Name");
}

TEST(CounterBrowser, BuildsPathsOfTheChosenObject)
{
    App();
    tProcCounterQuery query;
    // This test uses the real counter query, so it needs a "Processor" object on the machine
    // running it.
    CounterBrowserDialog browser(&query);
    const int processor = browser.objectBox()->findText(QStringLiteral("Processor"));
    ASSERT_GE(processor, 0);
    browser.objectBox()->setCurrentIndex(processor);
    ASSERT_GT(browser.counterList()->count(), 0);
    browser.counterList()->clearSelection();
    browser.counterList()->item(0)->setSelected(true);
    browser.instanceList()->clearSelection();
    ASSERT_GT(browser.instanceList()->count(), 0);
    // The first instance entry is "*", so the path is built as backslash, object, "(*)",
    // backslash, counter, and expanding it must match at least one real counter.
    browser.instanceList()->item(0)->setSelected(true);  // "*"
    const auto paths = browser.paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "\\Processor(*)\\" + browser.counterList()->item(0)->text().toStdString());
    EXPECT_FALSE(query.Expand(paths[0]).empty());
}

TEST(CounterBrowser, EnablingCountersAddsRowsAfterTheDriverStatistics)
{
    App();
    GrowingSource source;
    StepClock clock;
    tProcCounterQuery query;
    StatsEnvironment env;
    env.source = &source;
    env.clock = &clock;
    env.counters = &query;
    env.advanced = true;
    env.persist = false;
    env.sample = false;
    KzStatsDlg dlg(env);
    dlg.setConfirm([](const QString&, const QString&) { return true; });
    // One counter resolves and the other names no object.
    dlg.config().counters = {"\\Processor(_Total)\\% Processor Time", "\\No Such Object\\Nothing"};
    dlg.toggleCounters();
    // The counter that does not resolve is dropped from the settings. The one that resolves adds a
    // single row after the 91 driver rows of advanced mode, so removing it leaves 91.
    EXPECT_EQ(dlg.tableModel()->rowCount(), 92);
    EXPECT_EQ(dlg.config().counters, std::vector<std::string>{"\\Processor(_Total)\\% Processor Time"});
    const QModelIndex last = dlg.tableModel()->index(91, 0);
    EXPECT_EQ(dlg.tableModel()->data(last, Qt::DisplayRole).toString(), QStringLiteral("\\Processor(_Total)\\% Processor Time"));
    dlg.table()->selectionModel()->select(last, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dlg.removeCounters();
    EXPECT_TRUE(dlg.config().counters.empty());
    EXPECT_EQ(dlg.tableModel()->rowCount(), 91);
}
