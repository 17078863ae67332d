/*
 * ZynIfc: the client library of the ZynCache driver.
 *
 * Every program talks to the driver through these exports. The library opens the driver's
 * control device \\.\ZynCache, sends it control requests and turns the variable-length answers
 * into buffers; it also keeps exclusion lists of file names that must never be accelerated.
 *
 * Conventions:
 * - Handles. A driver handle comes from ZynOpenDriver (INVALID_HANDLE_VALUE when the driver is
 *   absent) and goes back through ZynCloseDriver; each call works on the handle it is given, so
 *   several threads may share one handle or use one each. An exclusion filter is an opaque
 *   pointer from ZynFltNewExclusionFilter or ZynFltNewExclusionFilter2, given back through
 *   ZynFltDeleteExclusionFilter; one filter may be used from several threads at once.
 * - Results. Exports answer BOOL (nonzero on success) or a pointer (null on failure). On failure
 *   the thread's last error holds a Win32 error code: the driver's status as the system
 *   translates it, or the library's own (ERROR_INVALID_PARAMETER for bad arguments,
 *   ERROR_NOT_ENOUGH_MEMORY, ERROR_INSUFFICIENT_BUFFER, ERROR_ALREADY_EXISTS, ERROR_NOT_FOUND,
 *   ERROR_NOT_SUPPORTED). C callers read it with ZynGetLastError, C++ callers of the Win32 layer
 *   with GetLastError: both see the same value.
 * - Text. Names are NUL-terminated UTF-16 (WCHAR). Names handed to the tracking exports are
 *   drive paths ("C:\srv\vm1.img"); a name with its NUL must fit in ZYN_MAX_NAME_UNITS units.
 * - Memory. Caller buffers are never written past the size given. Lists that the library
 *   allocates (ZynGetTrackedFiles, ZynGetOpenFileList) are freed only by their matching Free
 *   export, never by free().
 * - Load. The table of drive kinds is built once when the library is loaded into a process.
 *
 * The records returned by ZynGetStatistics (472 bytes), ZynGetParameters (200 bytes) and
 * ZynGetCacheStateInfo (12 bytes) are described by the driver's control header.
 */
#ifndef ZYN_IFC_H
#define ZYN_IFC_H

#ifdef __cplusplus
#include "um/windows.h"
#else
#include <stdint.h>
typedef int BOOL;
typedef uint32_t DWORD;
typedef uint16_t WCHAR;
typedef void* HANDLE;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Units a name may take with its NUL in a stop-tracking or policy start-tracking request. */
#define ZYN_MAX_NAME_UNITS 259

/* One tracked name: Name is the NUL-terminated name, Policy points to the policy word (the
 * PolicyByte, plus 0x1000 for a directory-prefix name) followed by a NUL. */
typedef struct ZYN_TRACKED_FILE {
    const WCHAR* Name;
    const WCHAR* Policy;
} ZYN_TRACKED_FILE;

/* The tracked-files list: Count entries in Files. */
typedef struct ZYN_TRACKED_FILES {
    DWORD Count;
    ZYN_TRACKED_FILE Files[1];
} ZYN_TRACKED_FILES;

/* An exclusion filter (opaque). */
typedef struct ZYN_EXCLUSION_FILTER ZYN_EXCLUSION_FILTER;

/* The thread's last error, as the library's exports left it. */
DWORD ZynGetLastError(void);

/* Opens the driver; answers its handle or INVALID_HANDLE_VALUE. */
HANDLE ZynOpenDriver(void);
/* Closes a driver handle. */
BOOL ZynCloseDriver(HANDLE driver);
/* Copies the first size bytes of the statistics record (up to 472) into buffer. */
BOOL ZynGetStatistics(HANDLE driver, void* buffer, DWORD size);
/* Copies the first size bytes of the parameters record (up to 200) into buffer. */
BOOL ZynGetParameters(HANDLE driver, void* buffer, DWORD size);
/* Copies the 12-byte cache state into buffer; the driver refuses sizes below 12. */
BOOL ZynGetCacheStateInfo(HANDLE driver, void* buffer, DWORD size);
/* Asks the driver to write back every dirty page (done only while its engine runs). */
BOOL ZynFlushCache(HANDLE driver);
/* Opens its own handle, flushes and closes it; FALSE when the driver cannot be opened. */
BOOL ZynRequestSynchFlush(void);
/* Starts tracking a name with the driver's default policy. Names that are not on a local NTFS
 * drive are not sent, and the call answers TRUE. */
BOOL ZynStartTrackingFile(HANDLE driver, const WCHAR* name);
/* Starts tracking a name with a policy (a PolicyByte); same drive rule. */
BOOL ZynStartTrackingFile2(HANDLE driver, const WCHAR* name, DWORD policy);
/* Stops tracking a name (no drive rule). */
BOOL ZynStopTrackingFile(HANDLE driver, const WCHAR* name);
/* Removes every tracked name. */
BOOL ZynResetTrackedFileDatabase(HANDLE driver);
/* Reads the tracked names into a list that *list receives; free it with
 * ZynFreeTrackedFilesBuffer. An empty database gives a list with Count 0. */
BOOL ZynGetTrackedFiles(HANDLE driver, ZYN_TRACKED_FILES** list);
/* Frees a list of ZynGetTrackedFiles; null is ignored. */
void ZynFreeTrackedFilesBuffer(ZYN_TRACKED_FILES* list);
/* Reads the open files as one text that *text receives, a line per file formatted
 * "%04ld %04ld %3x %2ld %8lx %s\r\n" from entry number, bucket, policy, open count, key and
 * name; skipPassThrough leaves out files whose policy is pass-through. Free it with
 * ZynFreeOpenFileList. */
BOOL ZynGetOpenFileList(HANDLE driver, BOOL skipPassThrough, WCHAR** text);
/* Frees a text of ZynGetOpenFileList; null is ignored. */
void ZynFreeOpenFileList(WCHAR* text);

/* A filter with the default exclusion list loaded (an empty one, with a warning in the event
 * log, when the list cannot be found or read); null when the driver cannot be opened. */
ZYN_EXCLUSION_FILTER* ZynFltNewExclusionFilter(void);
/* A filter with the list of a file (UTF-16 text), or an empty one for a null path; null when
 * the driver cannot be opened or the file cannot be read. */
ZYN_EXCLUSION_FILTER* ZynFltNewExclusionFilter2(const WCHAR* listPath);
/* Closes the filter's driver handle and frees the filter; null is ignored. */
void ZynFltDeleteExclusionFilter(ZYN_EXCLUSION_FILTER* filter);
/* Adds a name (compared after '/' becomes '\' and letters become lower case); an empty name is refused. */
BOOL ZynFltAddName(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name);
/* Deletes a name; ERROR_NOT_FOUND when it is not in the list. */
BOOL ZynFltDeleteName(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name);
/* TRUE when the name is an entry of the list. */
BOOL ZynFltIsNameInList(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name);
/* TRUE when the name is an entry or contains one anywhere. */
BOOL ZynFltIsNameExcluded(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name);
/* Copies the list as NUL-separated names ending in one more NUL. *size is the buffer's size in
 * bytes on entry and the bytes needed on return; ERROR_INSUFFICIENT_BUFFER when it is short. */
BOOL ZynFltGetNameList(ZYN_EXCLUSION_FILTER* filter, WCHAR* buffer, DWORD* size);
/* Starts tracking a name that is not excluded (ERROR_NOT_SUPPORTED when it is). */
BOOL ZynFltAccelerateFile(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name);
/* Starts tracking a name that is not excluded, with a policy. */
BOOL ZynFltAccelerateFile2(ZYN_EXCLUSION_FILTER* filter, const WCHAR* name, DWORD policy);

#ifdef __cplusplus
}
#endif

#endif /* ZYN_IFC_H */
