// The resize worker: one decision at a time on whether the chunk pool gains a chunk, starts
// draining one, or waits.
//
// The pool grows while its free blocks are short and the machine still has memory to spare
// (available memory + 60 MB above the pool's memory threshold, which starts at 8 % of the
// installed memory). A failed growth raises the threshold to the then available memory plus
// two chunks and gives one chunk up. Free blocks above the pool's maximum drain a chunk. When
// the machine runs short of memory (available memory + 60 MB below the threshold) the pool also
// gives chunks back, one per step, keeping at least MinFreeChunks chunks in service and no more
// than RESIZE_MAX_DRAINING chunks draining at once. A step adds or drains at most one chunk; a
// growth that leaves free blocks still below the minimum wakes the worker again, so the pool
// reaches its minimum without waiting for further allocations. (Drains need no such help: every
// free above the maximum wakes the worker, and so does a drained chunk that is complete.)
#pragma once

#include "km/kernel.h"

// Pause after a step that had nothing to do, in ms.
inline constexpr ULONG RESIZE_IDLE_PAUSE_MS = 2000;
// Pause after a growth that failed, in ms.
inline constexpr ULONG RESIZE_FAILED_GROWTH_PAUSE_MS = 4000;
// Available memory, in MB, counted beyond the threshold before growing.
inline constexpr ULONG RESIZE_MEMORY_SLACK_MB = 60;
// Most chunks draining at once when shrinking for want of system memory.
inline constexpr LONG RESIZE_MAX_DRAINING = 4;

// Runs one resize decision for the pool given as context (the resize worker's function);
// PASSIVE_LEVEL; never twice at once for one pool.
void ResizeStep(PVOID context);
