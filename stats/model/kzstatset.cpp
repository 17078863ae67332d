// The live dataset and its sampling thread.
#include "model/kzstatset.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

// The record version this monitor understands.
constexpr std::uint32_t kKnownStatsVersion = 22;
// The interval used when the settings hold none above 0.
constexpr int kFallbackIntervalMs = 500;

}  // namespace

// The clock falls back to the member system clock and the settings to the member defaults, so
// m_clock and m_config are never null afterwards.
tKzStatSet::tKzStatSet(iStatsSource* source, iStatsClock* clock)
    : m_source(source), m_clock(clock != nullptr ? clock : &m_systemClock), m_config(&m_defaultConfig)
{
    SetName(kLiveSetName);
    m_intervalMs = IntervalMs();
}

tKzStatSet::~tKzStatSet()
{
    // StopSampling clears m_running under the lock and notifies, which satisfies both wait
    // predicates in SamplingLoop before the join.
    StopLog();
    StopSampling();
}

void tKzStatSet::SetConfig(StatsConfig* config)
{
    // A null config restores the built-in defaults; the cached interval is refreshed so the
    // sampler's next wait uses it.
    m_config = config != nullptr ? config : &m_defaultConfig;
    m_intervalMs = IntervalMs();
}

int tKzStatSet::IntervalMs() const
{
    return m_config->interval > 0 ? m_config->interval : kFallbackIntervalMs;
}

std::string tKzStatSet::Text(int id) const
{
    // An empty text from the lookup counts as missing and falls back to the English text.
    if (m_textLookup) {
        std::string text = m_textLookup(id);
        if (!text.empty()) {
            return text;
        }
    }
    return EnglishStatsText(id);
}

std::string tKzStatSet::MapPath(const std::string& path) const
{
    return m_pathMapper ? m_pathMapper(path) : path;
}

// ----- The statistic list -----------------------------------------------------------------

void tKzStatSet::BuildStatList(bool advanced)
{
    // Cleared first because rebuilding m_items destroys the item it points to.
    m_timeItem = nullptr;
    m_items = BuildDriverStatItems(&m_data, advanced);
    m_driverStatCount = static_cast<int>(m_items.size());
    m_timeItem = m_items[kElapsedItemIndex].get();

    if (m_config->enablePerfmon == 0 || m_counterQuery == nullptr) {
        return;
    }
    m_counterQuery->Clear();
    std::vector<std::string> concrete;
    for (const std::string& path : m_config->counters) {
        for (const iCounterQuery::Counter& counter : m_counterQuery->Add(path)) {
            m_items.push_back(std::make_unique<tStatItem>(counter.path, MakeValue(counter.slot)));
            concrete.push_back(counter.path);
        }
    }
    // Paths matching no counter drop out of the settings; the rest are replaced by the concrete
    // paths the query returned.
    m_config->counters = std::move(concrete);
    m_counterQuery->Collect();
}

void tKzStatSet::DropCounterItems()
{
    // Every item past the driver statistics is a counter item, so truncating to m_driverStatCount
    // drops them all.
    if (m_items.size() > static_cast<size_t>(m_driverStatCount)) {
        m_items.resize(static_cast<size_t>(m_driverStatCount));
    }
    if (m_counterQuery != nullptr) {
        m_counterQuery->Clear();
    }
}

int tKzStatSet::GetCount() const
{
    return m_config->enablePerfmon != 0 ? static_cast<int>(m_items.size()) : m_driverStatCount;
}

// ----- The sampling thread ----------------------------------------------------------------

bool tKzStatSet::StartSampling()
{
    if (m_thread.joinable()) {
        return false;
    }
    // Set before the thread exists so the loop's first check sees it; reset if std::thread throws.
    m_running = true;
    try {
        m_thread = std::thread(&tKzStatSet::SamplingLoop, this);
    } catch (const std::system_error&) {
        m_running = false;
        return false;
    }
    return true;
}

void tKzStatSet::StopSampling()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Changed under the lock so a sampler between checking its predicate and starting to wait
        // cannot miss the notify.
        m_running = false;
    }
    m_signal.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void tKzStatSet::Wake()
{
    // Re-read before the wake so the interval wait that follows uses the new settings.
    m_intervalMs = IntervalMs();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_wake = true;
    }
    m_signal.notify_all();
}

void tKzStatSet::SamplingLoop()
{
    ReadParameters();
    while (m_running) {
        CollectSample();
        // The window processes the sample; the sampler waits for the acknowledgement or a stop,
        // then resets m_handshake so the next sample needs its own.
        if (m_notifyPost) {
            m_notifyPost(m_notifyMessage);
            std::unique_lock<std::mutex> hold(m_lock);
            m_signal.wait(hold, [this] { return m_handshake || !m_running; });
            m_handshake = false;
        } else {
            ProcessSample();
        }
        std::unique_lock<std::mutex> hold(m_lock);
        // The wait ends after the interval, on Wake or on stop; m_wake is reset afterwards so one
        // Wake shortens only one interval.
        m_signal.wait_for(hold, std::chrono::milliseconds(m_intervalMs.load()),
                          [this] { return m_wake || !m_running; });
        m_wake = false;
    }
}

void tKzStatSet::ReadParameters()
{
    ParametersRecord parameters = {};
    if (m_source == nullptr || !m_source->ReadParameters(&parameters)) {
        parameters = {};
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_staged.physicalMemoryMB = parameters.PhysicalMemoryMB;
}

void tKzStatSet::CollectSample()
{
    StatisticsRecord record = {};
    if (m_source == nullptr || !m_source->ReadStatistics(&record)) {
        record = {};
    }

    const double now = m_clock->TickCountMs() / 1000.0;
    double elapsed = 0.0;
    if (!m_sampled) {
        m_sampled = true;
        m_startSeconds = now;
    } else {
        elapsed = now - m_startSeconds;
        // Time running backwards is taken as a wrap of the 32-bit millisecond tick count and moved
        // on by whole wrap periods until it is not below the last value.
        while (elapsed < m_lastElapsed) {
            elapsed += kTickWrapSeconds;
        }
    }
    m_lastElapsed = elapsed;
    const std::string timeText = m_clock->DateTimeText();

    std::lock_guard<std::mutex> hold(m_lock);
    m_staged.record = record;
    m_staged.elapsed = elapsed;
    const size_t length = std::min(timeText.size(), sizeof(m_staged.timeText) - 1);
    std::memcpy(m_staged.timeText, timeText.data(), length);
    m_staged.timeText[length] = '\0';
}

void tKzStatSet::AcknowledgeSample()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_handshake = true;
    }
    m_signal.notify_all();
}

void tKzStatSet::HandleSampleMessage()
{
    ProcessSample();
    AcknowledgeSample();
}

// ----- Per-sample processing --------------------------------------------------------------

void tKzStatSet::CheckVersion()
{
    // A failed read leaves the record zeroed, so version 0 means no driver answered.
    const std::uint32_t version = m_data.Current.StatsVersion;
    if (version == 0) {
        SetName(Text(kTextNoDriver));
        return;
    }
    // The flag is set even with no sink, so the warning is offered at most once per set.
    if (version != kKnownStatsVersion && m_versionWarned == 0) {
        m_versionWarned = 1;
        if (m_warningSink) {
            m_warningSink(Text(kTextVersionWarningTitle), Text(kTextVersionWarning));
        }
    }
    SetName(kLiveSetName);
}

void tKzStatSet::ProcessSample()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_data.Current = m_staged.record;
        std::memcpy(m_data.TimeText, m_staged.timeText, sizeof(m_data.TimeText));
        m_data.Elapsed = m_staged.elapsed;
        m_data.PhysicalMemoryMB = m_staged.physicalMemoryMB;
    }

    CheckVersion();
    if (m_config->enablePerfmon != 0 && m_counterQuery != nullptr) {
        m_counterQuery->Collect();
    }
    m_data.Derived =
        ComputeDerivedStats(m_data.Current, m_previous, m_data.Elapsed == m_previousElapsed);
    m_previous = m_data.Current;

    const double dt = m_data.Elapsed - m_previousElapsed;
    for (const auto& item : m_items) {
        item->Update(dt, m_config->historyLength);
    }
    if (m_logging != 0) {
        // Rows use the column count fixed when the log was opened, so the row width stays
        // constant.
        m_log.WriteRow(m_items, m_logColumns);
    }
    m_previousElapsed = m_data.Elapsed;
    m_intervalMs = IntervalMs();
}

// ----- Logging ------------------------------------------------------------------------------

bool tKzStatSet::StartLog()
{
    return OpenLog(m_config->filename, false);
}

bool tKzStatSet::StartLogAs(const std::string& chosen)
{
    m_config->filename = chosen;
    // The chosen name is kept in the settings as given; the log base is derived from it.
    return OpenLog(LogBaseFromChosenName(chosen), true);
}

bool tKzStatSet::OpenLog(const std::string& base, bool withParameters)
{
    if (m_logging != 0) {
        return true;
    }
    const std::string name = ProbeLogFileName(base, m_pathMapper);
    if (withParameters) {
        ParametersRecord parameters = {};
        if (m_source == nullptr || !m_source->ReadParameters(&parameters)) {
            parameters = {};
        }
        tParametersList list;
        list.Build(parameters, m_environment);
        // Named from the probed log name so it sits beside that log; written before the log is
        // created, also when creating it fails.
        WriteParametersFile(MapPath(ParametersFileNameFor(name)), list.Entries());
    }
    if (!m_log.Create(MapPath(name))) {
        return false;
    }
    m_logging = 1;
    m_logName = name;
    m_logColumns = GetCount();
    m_log.WriteHeader(m_items, m_logColumns);
    return true;
}

bool tKzStatSet::StopLog()
{
    m_logging = 0;
    m_logName.clear();
    return m_log.Close();
}
