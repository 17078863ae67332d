// Executive resources: reader/writer locks that an exclusive owner may acquire again, shared
// or exclusive. Callers at PASSIVE_LEVEL or APC_LEVEL, normally inside a critical region.
#pragma once

#include "km/ntdef.h"

struct ERESOURCE {
    void* Impl;  // set by ExInitializeResourceLite, freed by ExDeleteResourceLite
};
using PERESOURCE = ERESOURCE*;

NTSTATUS ExInitializeResourceLite(PERESOURCE resource);
NTSTATUS ExDeleteResourceLite(PERESOURCE resource);
// wait false: answer FALSE at once if the resource cannot be had.
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait);
void ExReleaseResourceLite(PERESOURCE resource);
BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE resource);
// Number of times the calling thread holds the resource, shared or exclusive.
ULONG ExIsResourceAcquiredSharedLite(PERESOURCE resource);
