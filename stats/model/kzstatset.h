// tKzStatSet: the live dataset, fed from the driver's statistics record.
//
// Threads. A sampling thread reads the driver (through iStatsSource) at the configured
// interval. It touches only its own staging copy of the record and the sample time; it then
// posts the sample message (kSampleMessage) to the window and waits until the window has
// handled it (HandleSampleMessage on the window's thread: process, then acknowledge). So the
// items, the derived values and the log are only ever changed on the window's thread, while
// the sampler waits. Without a notify target the sampler processes each sample itself.
// Wake() ends the interval wait at once. StopSampling() never hangs: it releases both waits,
// also when the window will never answer the message. The notify target, the settings and the
// source are set before StartSampling and stay while the thread runs; the post must not block.
//
// Per sample, on the window's thread: the version check names the set ("ZynLive!", or
// "Ruvuzivo Raro!" when no driver answered) and warns once about a record version other than
// 22; performance counters are collected; the derived values are computed and the record
// becomes the previous one; every item takes the sample; a log row is written when logging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "model/counterquery.h"
#include "model/csvlog.h"
#include "model/parameterslist.h"
#include "model/statlists.h"
#include "model/statsconfig.h"
#include "model/statset.h"
#include "model/statssource.h"
#include "model/statstext.h"

// The message the sampling thread posts for each sample.
inline constexpr unsigned kSampleMessage = 0x807B;

// The name of the live set while the driver answers.
inline constexpr char kLiveSetName[] = "ZynLive!";

// Seconds after which the 32-bit millisecond tick count wraps.
inline constexpr double kTickWrapSeconds = 4294967.296;

// Shows the version warning: title and text.
using tWarningSink = std::function<void(const std::string& title, const std::string& text)>;

class tKzStatSet final : public tStatSet {
public:
    // Makes a live set reading source (null: no driver) on clock (null: the machine's clock).
    tKzStatSet(iStatsSource* source, iStatsClock* clock);
    // Stops the log and the sampling thread.
    ~tKzStatSet() override;

    // Sets the settings the set reads (interval, history length, counters, log file name).
    void SetConfig(StatsConfig* config);
    // Sets the catalogue lookup of the set's texts (the English texts otherwise).
    void SetTextLookup(tTextLookup lookup) { m_textLookup = std::move(lookup); }
    // Sets where the version warning is shown.
    void SetWarningSink(tWarningSink sink) { m_warningSink = std::move(sink); }
    // Sets the performance counter query used while counters are enabled (may be null).
    void SetCounterQuery(iCounterQuery* query) { m_counterQuery = query; }
    // Sets how configured paths become paths of this machine (identity when unset).
    void SetPathMapper(tPathMapper mapper) { m_pathMapper = std::move(mapper); }
    // Sets what the parameters file reads besides the driver (null: zeros and empty texts).
    void SetParameterEnvironment(iParameterEnvironment* environment) { m_environment = environment; }

    // Builds the statistic list, basic or advanced: every item new, every history empty. With
    // counters enabled, one item per concrete counter follows, the configured list is replaced
    // by the concrete paths and the query is collected once.
    void BuildStatList(bool advanced);
    // Drops the counter items (after counters are switched off).
    void DropCounterItems();
    // Returns the items shown: all while counters are enabled, else the driver statistics.
    int GetCount() const override;
    // Returns the number of driver statistics (the items before the counters).
    int DriverStatCount() const { return m_driverStatCount; }

    // Starts the sampling thread; false when it runs already or cannot start.
    bool StartSampling();
    // Stops and joins the sampling thread.
    void StopSampling();
    // Ends the sampler's interval wait at once (refresh; new settings).
    void Wake();
    // The sampling thread's body: reads the parameters once, then samples until stopped.
    void SamplingLoop();

    // Reads the parameters record and keeps its physical memory size (sampler side).
    void ReadParameters();
    // Reads the statistics record and the sample time into the staging copy (sampler side).
    void CollectSample();
    // Processes the staged sample (window side).
    void ProcessSample();
    // Lets the waiting sampler go on (window side).
    void AcknowledgeSample();
    // Handles the sample message: processes the sample, then acknowledges it.
    void HandleSampleMessage();

    // Starts a log at the configured log file name (no parameters file).
    bool StartLog();
    // Starts a log at a name chosen in the save dialog: it becomes the configured name, its
    // extension is dropped, and the parameters file is written beside the log.
    bool StartLogAs(const std::string& chosen);
    // Closes the log; returns whether one was open.
    bool StopLog();
    // Returns whether a log is open.
    bool IsLogging() const { return m_logging != 0; }
    // Returns the open log's name (as configured, not mapped).
    const std::string& LogFileName() const { return m_logName; }

    // Returns what the items read: the current sample and its derived values.
    const tLiveData& Data() const { return m_data; }
    // Returns the elapsed seconds of the sample before.
    double PreviousElapsed() const { return m_previousElapsed; }
    // Returns whether the version warning was shown.
    bool VersionWarningShown() const { return m_versionWarned != 0; }

private:
    // A sample as the sampler staged it.
    struct tStaged {
        StatisticsRecord record = {};
        char timeText[kTimeTextSize] = {};
        double elapsed = 0.0;
        std::uint32_t physicalMemoryMB = 0;
    };

    // Returns a catalogue text, from the lookup when it has one, else the English text.
    std::string Text(int id) const;
    // Names the set by the sample's record version and shows the version warning once.
    void CheckVersion();
    // Opens the next numbered log of base, with the parameters file when asked.
    bool OpenLog(const std::string& base, bool withParameters);
    // Returns a configured path as a path of this machine.
    std::string MapPath(const std::string& path) const;
    // Returns the configured sampling interval, 500 ms when it is not above 0.
    int IntervalMs() const;

    iStatsSource* m_source;                 // the driver; null for none
    iStatsClock* m_clock;                   // tick count and time text
    tSystemClock m_systemClock;             // used when no clock is given
    StatsConfig* m_config = nullptr;        // the settings; not owned
    StatsConfig m_defaultConfig;            // used until SetConfig
    tTextLookup m_textLookup;
    tWarningSink m_warningSink;
    iCounterQuery* m_counterQuery = nullptr;
    tPathMapper m_pathMapper;
    iParameterEnvironment* m_environment = nullptr;

    // Window side: changed only on the window's thread.
    tLiveData m_data;                       // what the items read
    StatisticsRecord m_previous = {};       // the record of the sample before
    double m_previousElapsed = 0.0;         // elapsed seconds of the sample before
    int m_driverStatCount = 0;              // items before the counters
    std::uint8_t m_versionWarned = 0;       // the version warning was shown
    std::uint8_t m_logging = 0;             // a log is open
    tCsvLogWriter m_log;                    // the open log
    std::string m_logName;                  // its name as configured
    int m_logColumns = 0;                   // items written per row

    // Sampler side: the sampler's own time keeping.
    bool m_sampled = false;                 // a sample was taken
    double m_startSeconds = 0.0;            // tick seconds of the first sample
    double m_lastElapsed = 0.0;             // elapsed seconds of the last sample taken

    // Shared between the threads, guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_signal;       // any of the flags below changed
    tStaged m_staged;                       // the latest sample read
    bool m_handshake = false;               // auto-reset: the window handled the sample
    bool m_wake = false;                    // auto-reset: sample at once
    std::atomic<bool> m_running{false};     // keeps the sampling thread going
    std::atomic<int> m_intervalMs{1000};    // the interval the sampler waits
    std::thread m_thread;                   // the sampling thread
};
