// The counter query over /proc.
#include "counters/proccounterquery.h"

tProcCounterQuery::tProcCounterQuery(iProcSource* source) : m_source(source)
{
    // When no source is given, the query owns a tProcDirectory and points m_source at it, so the
    // rest of the class only reads m_source.
    if (m_source == nullptr) {
        m_machine = std::make_unique<tProcDirectory>();
        m_source = m_machine.get();
    }
}

const tProcSnapshot& tProcCounterQuery::SnapshotForAdding()
{
    // The snapshot is taken once and kept until Collect or Clear resets it. Every Add, Expand and
    // Instances call between two collections sees the same snapshot.
    if (!m_adding) {
        m_adding = TakeProcSnapshot(m_source);
    }
    return *m_adding;
}

std::vector<std::string> tProcCounterQuery::Instances(const std::string& object)
{
    return ProcCounterInstances(object, SnapshotForAdding());
}

std::vector<std::string> tProcCounterQuery::Expand(const std::string& entry)
{
    std::string pathText, exclusion;
    SplitCounterEntry(entry, &pathText, &exclusion);
    tCounterPath path;
    if (!ParseCounterPath(pathText, &path)) {
        return {};
    }
    const tProcSnapshot& snapshot = SnapshotForAdding();
    std::vector<std::string> paths;
    // A path without '*' resolves to at most one concrete path. The exclusion plays no part for
    // it.
    if (pathText.find('*') == std::string::npos) {
        const tProcCounter counter = ResolveProcCounter(path, snapshot);
        if (counter.index >= 0) {
            paths.push_back(counter.path);
        }
        return paths;
    }

    // Counters outer, instances inner, each in the table's and the snapshot's order.
    std::vector<std::string> instances;
    if (path.hasInstance) {
        for (const std::string& instance : ProcCounterInstances(path.object, snapshot)) {
            if (CounterNameMatches(path.instance, instance)) {
                instances.push_back(instance);
            }
        }
    } else {
        // A single empty instance lets the loop below run once for objects without instances.
        // ResolveProcCounter refuses any pairing where hasInstance does not fit the object.
        instances.push_back({});
    }
    for (const std::string& counterName : ProcCounterNames(path.object)) {
        if (!CounterNameMatches(path.counter, counterName)) {
            continue;
        }
        for (const std::string& instance : instances) {
            tCounterPath concrete = path;
            concrete.counter = counterName;
            concrete.instance = instance;
            const tProcCounter counter = ResolveProcCounter(concrete, snapshot);
            // An empty exclusion would exclude every path; it excludes none.
            if (counter.index >= 0 && (exclusion.empty() || counter.path.find(exclusion) == std::string::npos)) {
                paths.push_back(counter.path);
            }
        }
    }
    return paths;
}

std::vector<iCounterQuery::Counter> tProcCounterQuery::Add(const std::string& entry)
{
    std::vector<Counter> added;
    const tProcSnapshot& snapshot = SnapshotForAdding();
    for (const std::string& pathText : Expand(entry)) {
        tCounterPath path;
        // Parses the expanded text again to get the tProcCounter, which carries the row index and
        // the instance that Collect needs.
        ParseCounterPath(pathText, &path);
        tEntry counter{ResolveProcCounter(path, snapshot), nullptr};
        if (counter.counter.index < 0) {
            continue;
        }
        // deque::push_back leaves earlier elements where they are, so slot pointers handed out by
        // earlier Add calls stay valid.
        m_slots.push_back(0.0);
        counter.slot = &m_slots.back();
        m_counters.push_back(counter);
        added.push_back({counter.counter.path, counter.slot});
    }
    return added;
}

void tProcCounterQuery::Collect()
{
    tProcSnapshot current = TakeProcSnapshot(m_source);
    // This is null on the first collection, so rate counters give no value then and their slots
    // stay at 0.
    const tProcSnapshot* previous = m_previous ? &*m_previous : nullptr;
    for (tEntry& entry : m_counters) {
        double value = 0.0;
        if (ComputeProcCounter(entry.counter, previous, current, &value)) {
            *entry.slot = value;
        }
    }
    m_previous = std::move(current);
    // Drops the snapshot used for adding, so the next Add takes a fresh one.
    m_adding.reset();
}

void tProcCounterQuery::Clear()
{
    // After this, slot pointers from earlier Add calls no longer point into live storage. Because
    // m_previous is reset, the next Collect has no interval again.
    m_counters.clear();
    m_slots.clear();
    m_previous.reset();
    m_adding.reset();
}
