// tProcCounterQuery: the live dataset's performance counters on Linux.
//
// It takes the counter-path syntax of the settings' counter list ("\Processor(_Total)\% Processor
// Time", "\Network Interface(*)\Bytes Sent/sec|lo") and reads doubles from /proc. A configured
// path with a "*" expands into every matching concrete path of the current snapshot, less those
// that contain the exclusion text after "|". A path whose object, counter or instance has no
// Linux source cannot be added: Add answers no counters for it. Each Collect takes a snapshot
// and computes every counter against the snapshot before; a counter that has no value this
// time keeps its slot's previous value (rates have their first value at the second collection).
//
// Not thread-safe: one thread adds, collects and clears (the window's thread).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counters/proccounters.h"
#include "counters/procsnapshot.h"
#include "model/counterquery.h"

class tProcCounterQuery final : public iCounterQuery {
public:
    // Reads from source (not owned); null: the machine's /proc.
    explicit tProcCounterQuery(iProcSource* source = nullptr);

    // Adds a configured path; answers the counters added (each with its slot, 0 until the
    // first value), none when the path cannot be added.
    std::vector<Counter> Add(const std::string& entry) override;
    // Takes a snapshot and stores every counter's value in its slot.
    void Collect() override;
    // Removes every counter and releases the slots.
    void Clear() override;

    // Returns the concrete paths a configured path expands to now, without adding them; empty
    // when it cannot be added.
    std::vector<std::string> Expand(const std::string& entry);
    // Returns the objects that can be browsed, in display order.
    std::vector<std::string> Objects() const { return ProcCounterObjects(); }
    // Returns an object's counters.
    std::vector<std::string> Counters(const std::string& object) const { return ProcCounterNames(object); }
    // Returns an object's instances now (empty for an object without instances).
    std::vector<std::string> Instances(const std::string& object);
    // Returns the number of counters added.
    int CounterCount() const { return static_cast<int>(m_counters.size()); }

private:
    struct tEntry {
        tProcCounter counter;  // what it reads
        double* slot;          // one of m_slots
    };

    // Answers a fresh snapshot for expanding paths (the one of the last collection is reused
    // when there is one).
    const tProcSnapshot& SnapshotForAdding();

    iProcSource* m_source;                       // where snapshots come from
    std::unique_ptr<tProcDirectory> m_machine;   // the machine's /proc when no source is given
    std::vector<tEntry> m_counters;              // in the order added
    std::deque<double> m_slots;                  // value slots; a deque keeps their addresses
    std::optional<tProcSnapshot> m_previous;     // the snapshot of the last collection
    std::optional<tProcSnapshot> m_adding;       // snapshot used for adding before any collection
};
