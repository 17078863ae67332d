// What the tracking component calls in the cache engine. The engine defines these; the
// component's tests supply a stand-in.
#pragma once

#include "drv/diskrecord.h"
#include "km/kernel.h"
#include "km/io.h"

struct BlockCache;

// The one cache object; null while none exists.
extern BlockCache* ZynBlockCache;

// Splits a read or write into page pieces and serves each from the cache or the disk below
// under the request's PolicyByte. STATUS_PENDING once the request is accepted (it may already
// be complete); 0xC0000141 without completing it when its buffer cannot be mapped.
NTSTATUS DispatchRequest(BlockCache* cache, PIRP request, DiskRecord* disk, UCHAR policy);
