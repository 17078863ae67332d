#!/bin/sh
# The shared library's dynamic symbol table defines exactly the Zyn* exports, all of them.
set -e
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
unexpected=$(printf '%s\n' "$defined" | grep -v '^Zyn' || true)
if [ -n "$unexpected" ]; then
    echo "symbols other than Zyn* exported:"; echo "$unexpected"; exit 1
fi
for name in ZynGetLastError ZynOpenDriver ZynCloseDriver ZynGetStatistics ZynGetParameters ZynGetCacheStateInfo \
    ZynFlushCache ZynRequestSynchFlush ZynStartTrackingFile ZynStartTrackingFile2 ZynStopTrackingFile \
    ZynResetTrackedFileDatabase ZynGetTrackedFiles ZynFreeTrackedFilesBuffer ZynGetOpenFileList ZynFreeOpenFileList \
    ZynFltNewExclusionFilter ZynFltNewExclusionFilter2 ZynFltDeleteExclusionFilter ZynFltAddName ZynFltDeleteName \
    ZynFltIsNameInList ZynFltIsNameExcluded ZynFltGetNameList ZynFltAccelerateFile ZynFltAccelerateFile2; do
    printf '%s\n' "$defined" | grep -qx "$name" || { echo "missing export $name"; exit 1; }
done
echo "exports ok"
