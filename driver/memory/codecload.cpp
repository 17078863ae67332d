// The page codec's load path: a block chain back into a page.
#include <cstring>

#include <lzo/lzo1x.h>

#include "control/zyncontrol.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "memory/codec.h"
#include "memory/physpagesource.h"

namespace {

// Decodes the stream held by count mapped blocks into the page; the blocks are taken as one
// byte sequence of count × 512 bytes. The decoder checks every step against both ends, so a
// damaged stream stops with an error instead of reading or writing outside its buffers.
NTSTATUS DecodeStream(PageCodec* codec, PVOID* addresses, ULONG count, PUCHAR page)
{
    if (count == 0) {
        return STATUS_DATA_ERROR;
    }
    const UCHAR* stream = static_cast<const UCHAR*>(addresses[0]);
    BOOLEAN contiguous = TRUE;
    for (ULONG i = 1; i < count; i++) {
        if (addresses[i] != stream + i * BLOCK_SIZE) {
            contiguous = FALSE;
            break;
        }
    }
    if (!contiguous) {
        // Gather the blocks: the stream is at most a page long.
        PUCHAR gathered = codec->WorkAreas[KeGetCurrentProcessorNumber()].Page;
        for (ULONG i = 0; i < count; i++) {
            std::memcpy(gathered + i * BLOCK_SIZE, addresses[i], BLOCK_SIZE);
        }
        stream = gathered;
    }
    lzo_uint decoded = CODEC_PAGE_SIZE;
    const int result = lzo1x_decompress_safe(stream, count * BLOCK_SIZE, page, &decoded, nullptr);
    // The stream ends with its marker; the padding of its last block is left over.
    if ((result == LZO_E_OK || result == LZO_E_INPUT_NOT_CONSUMED) && decoded == CODEC_PAGE_SIZE) {
        return STATUS_SUCCESS;
    }
    return STATUS_DATA_ERROR;
}

// Copies the page out of a raw chain: 512 bytes from each of its 8 blocks.
NTSTATUS CopyRaw(PVOID* addresses, ULONG count, PUCHAR page)
{
    ULONG copied = 0;
    for (ULONG i = 0; i < count && copied < CODEC_PAGE_SIZE; i++) {
        std::memcpy(page + copied, addresses[i], BLOCK_SIZE);
        copied += BLOCK_SIZE;
    }
    return copied == CODEC_PAGE_SIZE ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

}  // namespace

NTSTATUS LoadPage(PageCodec* codec, ChunkPool* pool, BlockChain* chain, UCHAR kind, void* destination)
{
    if (kind != StoreKindCompressed && kind != StoreKindRaw) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR page = static_cast<PUCHAR>(destination);
    PVOID addresses[BLOCKS_PER_PAGE];
    NTSTATUS status;

    BeginMapping(pool->Source);
    const ULONG count = MapChainForRead(pool, chain, addresses);
    if (kind == StoreKindCompressed) {
        status = DecodeStream(codec, addresses, count, page);
        Counter64Add(&ZynStatistics.Decompressions, 1);
    } else {
        status = CopyRaw(addresses, count, page);
        Counter64Add(&ZynStatistics.FastCodecDecompressions, 1);
    }
    EndMapping(pool->Source);

    if (!NT_SUCCESS(status)) {
        // What was decoded is not the page: hand out zeros rather than a mix of bytes.
        std::memset(page, 0, CODEC_PAGE_SIZE);
        InterlockedIncrement(&codec->DamagedPages);
        // Dropped by the reporter above PASSIVE_LEVEL.
        ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), kind, "Damaged cached page");
    }
    return status;
}
