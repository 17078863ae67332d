// The operating system's performance counters, as the live dataset uses them.
//
// A query turns each configured counter path into zero or more concrete counters, each with a
// value slot (a double the query owns and rewrites on every collection). The live dataset
// appends one item per slot after the driver statistics.
#pragma once

#include <string>
#include <vector>

class iCounterQuery {
public:
    virtual ~iCounterQuery() = default;
    // One concrete counter: its full path and the slot its value is kept in.
    struct Counter {
        std::string path;
        const double* slot;
    };
    // Adds a configured path (a wildcard instance expands, "|text" excludes matches); answers
    // the counters added, none when the path cannot be added.
    virtual std::vector<Counter> Add(const std::string& path) = 0;
    // Takes a sample of every counter into its slot.
    virtual void Collect() = 0;
    // Removes every counter; their slots are released.
    virtual void Clear() = 0;
};
