// Caching policies: the effective policy of an open stream and the policy of each request, and
// the disk filter's read and write entries that apply them.
//
// A PolicyByte holds a level (1 write-back, 2 write-through, 4 pass-through; 4 ranks above 2
// above 1), the store-raw bit 8 and four engine feature bits 0xF0. A stream's policy merges
// the policy of the name it was opened by with PolicyGlobal, and with
// PolicyNoIntermediateBufferingFlag and PolicyWritethroughFlag when the open asks for
// unbuffered or write-through I/O: the highest level, the features every source allows and the
// raw bit of any source. The level of a stream only rises while its record lives.
#pragma once

#include "drv/diskrecord.h"
#include "km/kernel.h"
#include "km/io.h"
#include "tracking/records.h"

// The driver-wide policies merged into every open.
struct PolicySources {
    UCHAR Global;                   // PolicyGlobal: merged always
    UCHAR NoIntermediateBuffering;  // merged when the create options ask for no buffering
    UCHAR WriteThrough;             // merged when the file object is write-through
};

// Reads the merged policies from the parameters.
PolicySources CurrentPolicySources(VOID);

// Computes a stream's new effective PolicyByte from its current one, the open's file-object
// flags and create options, and the PolicyByte of the name it was opened by.
UCHAR ComputeEffectivePolicy(UCHAR current, ULONG fileObjectFlags, ULONG createOptions, UCHAR namePolicy,
                             const PolicySources& sources);

// Sets a record's effective policy for one more open, under the policy lock; the caller holds
// the record's bucket lock.
VOID EffectivePolicy(OpenFileRecord* record, ULONG fileObjectFlags, ULONG createOptions, UCHAR namePolicy);

// The policy of one request and whether its disk now carries cached traffic.
struct RequestPolicy {
    UCHAR Policy;                // PolicyByte handed to the engine
    BOOLEAN MarkCachedTraffic;   // set the disk's CachedTrafficFlag
};

// Decides a request's policy: the effective policy of its stream when it has an open-file
// record, else PolicyUntracked on a disk that has carried cached traffic, else pass-through.
RequestPolicy DecideRequestPolicy(BOOLEAN recordFound, UCHAR effectivePolicy, BOOLEAN diskHasCachedTraffic,
                                  UCHAR untrackedPolicy);

// Returns the stream key of a request: the stream context of its original file object (or of
// its master request's, for an associated request), 0 without one.
ULONG RequestStreamKey(PIRP request);

// Finds the PolicyByte of a request, counts it as tracked or not, and marks the disk when a
// cached file's request reaches it. Pass-through when tracking is off.
UCHAR PolicyForRequest(PIRP request, DiskRecord* disk);

// The disk filter hands a read: STATUS_INVALID_DEVICE_STATE unless the engine runs, else the
// engine's answer under the request's policy.
NTSTATUS ReadEntry(DiskRecord* disk, PIRP request);

// The disk filter hands a write; as ReadEntry, with the write counters.
NTSTATUS WriteEntry(DiskRecord* disk, PIRP request);

// The file-system filter reports a file flush: STATUS_INVALID_DEVICE_STATE unless the engine
// runs, else success without action (flushes of single files are ignored).
NTSTATUS FlushNotify(PDEVICE_OBJECT device, PIRP request);
