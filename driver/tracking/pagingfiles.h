// The paging-file query that the driver sends to the file-system filter at start-up
// (IOCTL_ZYN_QUERY_PAGING_FILES, internal device control, no input). The filter answers with a
// PagingFileList whose entries stay valid until the query has been handled; every in-use entry
// is recorded as an open of a paging file.
#pragma once

#include "km/kernel.h"
#include "km/io.h"

// The device of the file-system filter.
inline constexpr WCHAR FsFilterDeviceName[] = u"\\Device\\ZynFsf";

// One paging file as the filter sees it.
struct PagingFileEntry {
    UCHAR InUse;              // nonzero: the entry describes an open paging file
    PFILE_OBJECT FileObject;  // its file object
};

// The filter's answer.
struct PagingFileList {
    ULONG Count;               // entries at Entries
    PagingFileEntry* Entries;  // the filter's own array
};

// Asks the file-system filter for its paging files and records an open of each in-use one.
// A missing filter or an empty list is not an error. PASSIVE_LEVEL.
VOID RegisterPagingFiles(VOID);
