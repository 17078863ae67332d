/* A client of libZynIfc written in plain C: the header compiles as C and the exports behave
 * as documented on a machine root without the driver. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "ZynIfc.h"

static int failures = 0;

#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

int main(void)
{
    /* mkdtemp fills in the six X characters in place, so the root must be a writable array and not
       a string literal. */
    char root[] = "/tmp/zyn-ifc-c-XXXXXX";
    if (mkdtemp(root) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    /* The fresh, empty directory becomes the machine root, so there is no device to open and every
       call below runs without a driver. */
    setenv("ZYN_ROOT", root, 1);

    unsigned char buffer[472];
    WCHAR longName[300];
    ZYN_TRACKED_FILES* list = NULL;
    HANDLE driver = ZynOpenDriver();
    CHECK(driver == INVALID_HANDLE_VALUE);
    CHECK(ZynRequestSynchFlush() == FALSE);
    CHECK(ZynGetStatistics(driver, buffer, 0) == FALSE);
    /* 87 is the Win32 ERROR_INVALID_PARAMETER, so a zero size is refused. */
    CHECK(ZynGetLastError() == 87);
    /* A UNC name is not on a local NTFS drive, so the call answers TRUE without reaching the
       driver. */
    CHECK(ZynStartTrackingFile(driver, (const WCHAR*)u"\\\\server\\share\\x.dat") == TRUE);
    /* The name is 299 units plus its NUL, past the 259 units with the NUL that a stop record
       allows. */
    for (int i = 0; i < 299; ++i) {
        longName[i] = 'n';
    }
    longName[299] = 0;
    CHECK(ZynStopTrackingFile(driver, longName) == FALSE);
    CHECK(ZynGetLastError() == 87);
    CHECK(ZynGetTrackedFiles(driver, &list) == FALSE);
    CHECK(list == NULL);
    CHECK(ZynFltNewExclusionFilter2(NULL) == NULL);
    /* 2 is the Win32 ERROR_FILE_NOT_FOUND. */
    CHECK(ZynGetLastError() == 2);
    /* The free and delete calls must accept null without failing. */
    ZynFreeTrackedFilesBuffer(NULL);
    ZynFreeOpenFileList(NULL);
    ZynFltDeleteExclusionFilter(NULL);
    CHECK(sizeof(ZYN_TRACKED_FILE) == 2 * sizeof(void*));

    char command[64];
    /* The root path is 21 characters, so the 28-character command fits in the 64 bytes. */
    snprintf(command, sizeof(command), "rm -rf %s", root);
    if (system(command) != 0) {
        ++failures;
    }
    printf("%s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
