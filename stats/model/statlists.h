// The live statistic lists: which statistics the live dataset shows, in display order, and
// what each reads.
//
// The basic list holds 11 statistics, the advanced list 91. Both start with Time and Elapsed
// Seconds; the second item is the live set's time item. A statistic that is not derived reads
// the record field of its name with an accessor of the field's width and signedness.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/zyncontrol.h"
#include "model/derived.h"
#include "model/statitem.h"

// Index of the Elapsed Seconds item (the time item) in both lists.
inline constexpr int kElapsedItemIndex = 1;

// Size of the live sample's time text, its NUL included.
inline constexpr int kTimeTextSize = 64;

// The data the live statistics read. The items hold pointers into it, so it must outlive them
// and not move.
struct tLiveData {
    char TimeText[kTimeTextSize] = {};   // date and time of the sample, at most 63 characters
    double Elapsed = 0.0;                // seconds since the first sample
    std::uint32_t PhysicalMemoryMB = 0;  // installed memory, from the parameters record
    StatisticsRecord Current = {};       // the sample's statistics record
    tDerivedStats Derived;               // computed from Current
};

// Builds the items of the basic (advanced false) or advanced list over data, in display order.
std::vector<std::unique_ptr<iStatItem>> BuildDriverStatItems(tLiveData* data, bool advanced);
