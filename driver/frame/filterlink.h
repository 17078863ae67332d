// The link to the two filter drivers: the disk filter (\Device\ZynDf) hands the cache its reads
// and writes, the file-system filter (\Device\ZynFsf) reports opens, closes and flushes. Each
// side gets a table of entry points and answers with its control routine.
//
// The tables keep their 32-bit order with pointer-sized slots: every word of the 32-bit table is
// one ULONG_PTR here, so the disk filter's table has 15 slots and the file-system filter's 16.
// A control routine crosses as one pointer-sized value.
#pragma once

#include "drv/diskrecord.h"
#include "km/kernel.h"
#include "km/io.h"

using FilterControlRoutineType = VOID (*)(ULONG unlink, ULONG deliver);

using ReadWriteEntryRoutine = NTSTATUS (*)(DiskRecord* disk, PIRP request);
using FlushDeviceEntryRoutine = NTSTATUS (*)(PDEVICE_OBJECT device);
using DiskEntryRoutine = ULONG (*)(DiskRecord* disk);
using CreateNotifyRoutine = ULONG (*)(PIO_STACK_LOCATION stack, PDEVICE_OBJECT device, PCUNICODE_STRING drive);
using CloseNotifyRoutine = ULONG (*)(PIO_STACK_LOCATION stack);
using FlushNotifyRoutine = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP request);
using OneArgumentRoutine = ULONG (*)(PVOID argument);
using TwoArgumentRoutine = ULONG (*)(PVOID first, PVOID second);

struct DiskFilterLinkTable {
    ULONG_PTR Version;      // 2
    ULONG_PTR Revision;     // 3
    ULONG_PTR Reserved[6];  // zero
    ReadWriteEntryRoutine ReadEntry;
    ReadWriteEntryRoutine WriteEntry;
    FlushDeviceEntryRoutine FlushDeviceEntry;
    DiskEntryRoutine RegisterDiskEntry;
    DiskEntryRoutine UnregisterDiskEntry;
    PVOID Parameters;  // the ParametersRecord
    PVOID Statistics;  // the StatisticsRecord
};
static_assert(sizeof(DiskFilterLinkTable) == 15 * sizeof(ULONG_PTR));
static_assert(offsetof(DiskFilterLinkTable, ReadEntry) == 8 * sizeof(ULONG_PTR));

struct FsFilterLinkTable {
    ULONG_PTR Version;      // 1
    ULONG_PTR Revision;     // 2
    ULONG_PTR Reserved[6];  // zero
    CreateNotifyRoutine CreateNotify;
    CloseNotifyRoutine CloseNotify;
    OneArgumentRoutine AnswerOne;  // returns 1
    FlushNotifyRoutine FlushNotify;
    TwoArgumentRoutine AnswerTwo;  // returns 2
    FlushDeviceEntryRoutine FlushDeviceEntry;
    PVOID Parameters;
    PVOID Statistics;
};
static_assert(sizeof(FsFilterLinkTable) == 16 * sizeof(ULONG_PTR));
static_assert(offsetof(FsFilterLinkTable, CreateNotify) == 8 * sizeof(ULONG_PTR));

enum class FilterKind { Disk, FileSystem };

// The tables, filled by FilterLinkInit, 0xEF bytes after unlink.
extern DiskFilterLinkTable ZynDiskFilterTable;
extern FsFilterLinkTable ZynFsFilterTable;
// Link flags reported in CacheStateInfo.
extern volatile UCHAR ZynDiskFilterLinked;
extern volatile UCHAR ZynFsFilterLinked;

// Fills both tables with the driver's entry points and record addresses.
VOID FilterLinkInit(VOID);
// Sends each filter its table (absent filters are not an error); sets the flags of those that
// answered with a control routine. PASSIVE_LEVEL.
VOID LinkFilters(VOID);
// A filter that starts later links itself: stores the routine and copies the table into the
// output (never beyond outputLength). Answers the status and *information (bytes written).
NTSTATUS AcceptFilterLink(FilterKind kind, const VOID* input, ULONG inputLength, PVOID output, ULONG outputLength,
                          PULONG_PTR information);
// Calls each stored control routine with (1, 0), forgets it and fills its table with 0xEF.
VOID UnlinkFilters(VOID);
// Clears both link flags.
VOID ClearFilterLinkFlags(VOID);
