// The Linux counters behind the counter-path syntax: which objects, instances and counters
// exist, and how each value is computed from /proc snapshots.
//
// Objects and their instances:
//   Processor          "0", "1", ... (one per processor), then "_Total"
//   Memory, System     no instances
//   Paging File        "_Total" (all swap areas together)
//   PhysicalDisk       whole block devices of /proc/diskstats ("vda", "sda"), then "_Total"
//   LogicalDisk        partitions of /proc/diskstats ("vda1", "sda2"), then "_Total"
//   Network Interface  interfaces of /proc/net/dev ("eth0", "lo")
// A rate ("/sec", "%" of a time) is the change between the previous snapshot and the current
// one; without a previous snapshot it has no value yet. The table of counters and their Linux
// meaning is in stats/counters/README.md.
#pragma once

#include <string>
#include <vector>

#include "counters/counterpath.h"
#include "counters/procsnapshot.h"

// Returns the objects, in display order.
std::vector<std::string> ProcCounterObjects();
// Returns an object's name as the table spells it (object matched without regard to case);
// empty for an unknown object.
std::string CanonicalObjectName(const std::string& object);
// Returns an object's counters in display order; empty for an unknown object.
std::vector<std::string> ProcCounterNames(const std::string& object);
// Returns whether an object has instances (its paths must name one).
bool ProcObjectHasInstances(const std::string& object);
// Returns an object's instances in a snapshot, in order ("_Total" last where there is one).
std::vector<std::string> ProcCounterInstances(const std::string& object, const tProcSnapshot& snapshot);

// One counter resolved against the table.
struct tProcCounter {
    int index = -1;        // row of the counter table; -1 when the path has no Linux source
    std::string instance;  // the instance, as the object spells it; empty for none
    std::string path;      // the concrete path, object and counter spelled as the table has them
};

// Resolves a concrete path (no wildcard): the object and counter must be in the table and the
// instance must be present in the snapshot (or absent for an object without instances).
// Answers a counter whose index is -1 when the path cannot be added.
tProcCounter ResolveProcCounter(const tCounterPath& path, const tProcSnapshot& snapshot);
// Computes a counter's value; false when it has none (the data is missing, the instance is
// gone, or a rate has no previous snapshot).
bool ComputeProcCounter(const tProcCounter& counter, const tProcSnapshot* previous, const tProcSnapshot& current,
                        double* value);
