// The page codec: turns a cached 4096-byte page into the bytes of a block chain and back.
//
// A page is kept compressed, as an LZO1X stream ending with its end-of-stream marker, in as
// many blocks as the stream needs, or raw in 8 blocks. It is kept raw when compression is off
// (FastCodec), when the request's policy asks for it (PolicyStoreRaw), when its bits are close
// to half ones and half zeros (BitBalance above 47: such pages rarely compress), or when its
// stream would be longer than the page.
//
// Both operations run inside a mapping bracket, so the caller stays on one processor at
// DISPATCH_LEVEL and owns that processor's work area and windows without a lock. Loading checks
// the stream as it decodes: a damaged chain never makes LoadPage read outside the chain or write
// outside the page; the page then reads as zeros, LoadPage answers STATUS_DATA_ERROR and the
// codec counts it (DamagedPages, and an event when the caller runs at PASSIVE_LEVEL).
#pragma once

#include "km/kernel.h"
#include "memory/chunkpool.h"

// Bytes of a cached page.
inline constexpr ULONG CODEC_PAGE_SIZE = 4096;
// Bytes of a work area's output buffer: room for the longest stream of a page.
inline constexpr ULONG CODEC_OUTPUT_SIZE = 8192;
// Pages whose bit balance is above this are stored raw without trying to compress them.
inline constexpr ULONG CODEC_BALANCE_LIMIT = 47;

// Store results (negative: nothing usable was stored).
inline constexpr NTSTATUS STORE_NO_BLOCKS = static_cast<NTSTATUS>(0x80000001);  // no blocks; chain released
inline constexpr NTSTATUS STORE_NOT_READY = static_cast<NTSTATUS>(0x80000003);  // codec not ready

// How a chain holds its page; kept by the cache slot beside the chain.
enum StoreKind : UCHAR {
    StoreKindNone = 0,        // nothing stored (the codec was not ready)
    StoreKindCompressed = 1,  // an LZO1X stream in ceil(length / 512) blocks
    StoreKindRaw = 2,         // the page's 4096 bytes in 8 blocks
};

// The buffers of one processor. Used only inside that processor's mapping bracket.
struct CodecWorkArea {
    PUCHAR Output;      // CODEC_OUTPUT_SIZE bytes receiving the compressed stream (tag kzBC)
    PUCHAR Page;        // CODEC_PAGE_SIZE bytes gathering a stream for decoding (tag kzBD)
    PVOID Dictionary;   // the compressor's dictionary, never cleared between calls (tag kzMW)
};

// The one codec of the driver (non-paged pool, tag kzEC).
struct PageCodec {
    volatile LONG Ready;         // nonzero once created; cleared at the start of shutdown
    volatile LONG Users;         // StorePage calls in progress; interlocked
    ULONG ProcessorCount;        // entries of WorkAreas; fixed
    CodecWorkArea* WorkAreas;    // one per processor (tag kzZL); fixed
    volatile LONG DamagedPages;  // loads whose chain did not hold a whole page; interlocked
};

// Builds the codec with one work area per processor; null on failure (reported).
PageCodec* PageCodecCreate();
// Frees the codec and its work areas; accepts null and partly built codecs.
void PageCodecDestroy(PageCodec* codec);
// Marks the codec ready or not ready; while not ready StorePage stores nothing.
void PageCodecSetReady(PageCodec* codec, BOOLEAN ready);

// Stores the 4096-byte page into the chain in *chain (reused, lengthened or shortened; null for
// none) and answers 0 with the new chain in *chain and its kind in *kind, or STORE_NO_BLOCKS
// (chain released, *chain null) or STORE_NOT_READY (nothing touched, *chain null, *kind 0).
// flags: the request's PolicyByte; IRQL <= DISPATCH_LEVEL.
NTSTATUS StorePage(PageCodec* codec, ChunkPool* pool, const void* page, UCHAR flags, BlockChain* chain,
                   UCHAR* kind);
// Fills the 4096-byte destination from the chain in *chain as stored with kind; the chain may
// move out of a draining chunk and *chain then names the new one. Answers STATUS_SUCCESS,
// STATUS_DATA_ERROR for a damaged chain (destination zeroed), or STATUS_INVALID_PARAMETER for
// an unknown kind (destination untouched); IRQL <= DISPATCH_LEVEL.
NTSTATUS LoadPage(PageCodec* codec, ChunkPool* pool, BlockChain* chain, UCHAR kind, void* destination);

// Answers how far the share of one bits of length bytes lies from all zeros or all ones, in
// percent: 0 for all zeros or all ones, 50 for as many ones as zeros.
ULONG BitBalance(const void* bytes, ULONG length);
