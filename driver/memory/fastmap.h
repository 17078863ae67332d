// FastMap: one processor's set of mapping windows.
//
// A window makes one physical page visible at a fixed address for as long as its processor's
// mapping bracket lasts. The host has no page tables for the driver to rewrite, so a window
// shows its page through the memory manager's view of physical memory: pointing a window at a
// page records the page and answers the page's view address. Windows never allocate and never
// call into the host system; their records keep the accounting (which window shows which page,
// how many windows the bracket has taken).
//
// A FastMap belongs to one processor and is touched only by the thread bound to that processor
// at DISPATCH_LEVEL, so it has no lock.
#pragma once

#include "km/irql.h"
#include "km/ntdef.h"

// Spacing of records that each processor writes on its own: two processors never write to one
// cache line, nor to a pair of lines fetched together.
inline constexpr ULONG PER_PROCESSOR_SPACING = 128;

// A window's physical address while it shows no page.
inline constexpr ULONGLONG FASTMAP_NO_PAGE = ~0ull;

// One window.
struct FastMapWindow {
    PVOID WindowAddress;        // where the page is visible; null while no page is shown
    ULONGLONG PhysicalAddress;  // page-aligned address of the page shown, or FASTMAP_NO_PAGE
};

// One processor's windows (non-paged pool, tag kzMF); padded like the map caches.
struct FastMap {
    KIRQL SavedIrql;         // IRQL to return to when the outermost bracket ends
    ULONG WindowCount;       // windows in Windows; fixed
    ULONG WindowsInUse;      // windows taken since the last bracket ended
    FastMapWindow* Windows;  // the window records (tag kzAM); fixed
    ULONG BracketDepth;      // brackets open on this processor; 0 outside any
    UCHAR Padding[PER_PROCESSOR_SPACING - 28];
};
static_assert(sizeof(FastMap) == PER_PROCESSOR_SPACING);

// Builds a FastMap of windowCount windows, none showing a page; null on failure (reported).
FastMap* FastMapCreate(ULONG windowCount);
// Restores every window and frees the FastMap; accepts null.
void FastMapDestroy(FastMap* fastMap);
// Points window at the physical page holding physicalAddress and answers the page's address.
PVOID MapWindow(FastMapWindow* window, ULONGLONG physicalAddress);
// Makes window show no page.
void RestoreWindow(FastMapWindow* window);
