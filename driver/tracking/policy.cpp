// Effective policies of open streams and policies of requests.
#include "tracking/policy.h"

#include "control/zyncontrol.h"
#include "frame/globals.h"

// Each parameter is cut to its low byte, so only bits 0-7 of each parameter take part as a
// PolicyByte.
PolicySources CurrentPolicySources(VOID)
{
    PolicySources sources;
    sources.Global = static_cast<UCHAR>(ZynParameters.PolicyGlobal);
    sources.NoIntermediateBuffering = static_cast<UCHAR>(ZynParameters.PolicyNoIntermediateBufferingFlag);
    sources.WriteThrough = static_cast<UCHAR>(ZynParameters.PolicyWritethroughFlag);
    return sources;
}

// Worked example: current 0x01, name 0xF2, Global 0xF1, and an unbuffered open with
// NoIntermediateBuffering 0x0C. The level bits OR to 0x07, so pass-through wins. The features AND
// to 0xF0 & 0xF0 & 0x00 = 0, and the raw bit comes from 0x0C, so the result is 0x0C.
UCHAR ComputeEffectivePolicy(UCHAR current, ULONG fileObjectFlags, ULONG createOptions, UCHAR namePolicy,
                             const PolicySources& sources)
{
    // Four slots fit the worst case: name and Global always, plus the two conditional sources.
    UCHAR applicable[4];
    ULONG count = 0;
    applicable[count++] = namePolicy;
    applicable[count++] = sources.Global;
    if ((createOptions & FILE_NO_INTERMEDIATE_BUFFERING) != 0) {
        applicable[count++] = sources.NoIntermediateBuffering;
    }
    if ((fileObjectFlags & FO_WRITE_THROUGH) != 0) {
        applicable[count++] = sources.WriteThrough;
    }

    // The current level takes part, so a stream's level never falls; its features do not.
    ULONG levels = current & PolicyLevelMask;
    // Starts with every feature bit set so the AND leaves only bits that every applicable source
    // allows; at least two sources always take part.
    ULONG features = PolicyFeatureBits;
    ULONG raw = 0;
    for (ULONG i = 0; i < count; i++) {
        levels |= applicable[i] & PolicyLevelMask;
        features &= applicable[i] & PolicyFeatureBits;
        raw |= applicable[i] & PolicyStoreRaw;
    }

    // Write-back is the fallback when no level bit is set anywhere, for example a current value of
    // 0 and sources without level bits.
    ULONG level = PolicyWriteBack;
    if ((levels & PolicyPassThrough) != 0) {
        level = PolicyPassThrough;
    } else if ((levels & PolicyWriteThrough) != 0) {
        level = PolicyWriteThrough;
    }
    return static_cast<UCHAR>(level | features | raw);
}

VOID EffectivePolicy(OpenFileRecord* record, ULONG fileObjectFlags, ULONG createOptions, UCHAR namePolicy)
{
    TrackedFileDatabase* db = TrackedFileDb;
    // The sources are read before the spin lock is taken, so the lock covers only the merge.
    const PolicySources sources = CurrentPolicySources();

    // The AtDpcLevel variant relies on the caller's bucket spin lock having already raised IRQL.
    KeAcquireSpinLockAtDpcLevel(&db->PolicyLock);
    record->EffectivePolicy =
        ComputeEffectivePolicy(record->EffectivePolicy, fileObjectFlags, createOptions, namePolicy, sources);
    KeReleaseSpinLockFromDpcLevel(&db->PolicyLock);
}

// Example: a found record with 0xF2 yields 0xF2 and marks the disk. A found record with 0x0C
// yields 0x0C without marking. No record on an unmarked disk yields pass-through 4.
RequestPolicy DecideRequestPolicy(BOOLEAN recordFound, UCHAR effectivePolicy, BOOLEAN diskHasCachedTraffic,
                                  UCHAR untrackedPolicy)
{
    RequestPolicy decision;
    decision.MarkCachedTraffic = FALSE;
    if (recordFound) {
        decision.Policy = effectivePolicy;
        decision.MarkCachedTraffic = (effectivePolicy & PolicyPassThrough) == 0;
    } else if (diskHasCachedTraffic) {
        decision.Policy = untrackedPolicy;
    } else {
        decision.Policy = PolicyPassThrough;
    }
    return decision;
}

ULONG RequestStreamKey(PIRP request)
{
    PFILE_OBJECT fileObject = request->Tail.Overlay.OriginalFileObject;
    // An associated request often has no file object of its own, so the master's is used when the
    // flag says there is a master.
    if (fileObject == nullptr && (request->Flags & IRP_ASSOCIATED_IRP) != 0 &&
        request->AssociatedIrp.MasterIrp != nullptr) {
        fileObject = request->AssociatedIrp.MasterIrp->Tail.Overlay.OriginalFileObject;
    }
    if (fileObject == nullptr) {
        return 0;
    }
    // Stream contexts are 32-bit values.
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(fileObject->FsContext));
}

UCHAR PolicyForRequest(PIRP request, DiskRecord* disk)
{
    TrackedFileDatabase* db = TrackedFileDb;
    // Returns before any statistic is counted, so requests seen while tracking is off count
    // neither as tracked nor as not tracked.
    if (!TrackingIsEnabled() || db == nullptr) {
        return PolicyPassThrough;
    }

    const ULONG key = RequestStreamKey(request);
    BOOLEAN found = FALSE;
    UCHAR effective = 0;
    if (key != 0) {  // no record is ever made for key 0
        OpenFileBucket* bucket = BucketOfKey(db, key);
        // The bucket lock is held just for the lookup; the policy is copied out so the record may
        // be freed once the lock is dropped.
        LockBucket(bucket);
        const OpenFileRecord* record = FindOpenFile(bucket, key);
        if (record != nullptr) {
            found = TRUE;
            effective = record->EffectivePolicy;
        }
        UnlockBucket(bucket);
    }
    // A request with key 0 is counted as not tracked.
    CountStatistic(found ? &ZynStatistics.ReadWriteIrpsTracked : &ZynStatistics.ReadWriteIrpsNotTracked);

    const BOOLEAN cachedTraffic = __atomic_load_n(&disk->CachedTrafficFlag, __ATOMIC_RELAXED) != 0;
    const RequestPolicy decision = DecideRequestPolicy(
        found, effective, cachedTraffic, static_cast<UCHAR>(db->UntrackedFilesRecord->PolicyWord));
    // The flag is stored only when it is not already set, which avoids a write to the shared disk
    // record on every cached request.
    if (decision.MarkCachedTraffic && !cachedTraffic) {
        __atomic_store_n(&disk->CachedTrafficFlag, static_cast<UCHAR>(1), __ATOMIC_RELAXED);
    }
    return decision.Policy;
}
