// The page codec: creation, destruction and the bit-balance test.
#include "memory/codec.h"

#include <bit>
#include <cstring>

#include <lzo/lzo1x.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "drv/pooltags.h"
#include "frame/events.h"

PageCodec* PageCodecCreate()
{
    // The LZO library must be initialized before any compress or decompress call; a failure is
    // reported and no codec is built.
    if (lzo_init() != LZO_E_OK) {
        ReportVerbose(static_cast<NTSTATUS>(0xC0070058), 0, "LZO initialization failed");
        return nullptr;
    }
    PageCodec* codec = static_cast<PageCodec*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PageCodec), TAG_CODEC));
    if (codec == nullptr) {
        ReportAllocationFailure(sizeof(PageCodec), "ce");
        return nullptr;
    }
    // Zeroing leaves every pointer null, so PageCodecDestroy can free a codec at any point of a
    // failed build.
    std::memset(static_cast<void*>(codec), 0, sizeof(*codec));
    // The work areas are indexed by processor number, so there must be one for each active
    // processor.
    codec->ProcessorCount = KeQueryActiveProcessorCount(nullptr);
    const ULONG arrayBytes = codec->ProcessorCount * static_cast<ULONG>(sizeof(CodecWorkArea));
    codec->WorkAreas = static_cast<CodecWorkArea*>(ExAllocatePoolWithTag(NonPagedPool, arrayBytes, TAG_CODEC_WORK));
    if (codec->WorkAreas == nullptr) {
        ReportAllocationFailure(arrayBytes, "lzlcpu");
        PageCodecDestroy(codec);
        return nullptr;
    }
    std::memset(static_cast<void*>(codec->WorkAreas), 0, arrayBytes);

    for (ULONG i = 0; i < codec->ProcessorCount; i++) {
        CodecWorkArea* area = &codec->WorkAreas[i];
        // Every allocation is checked; the first one to fail tears down everything built so far.
        area->Output = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CODEC_OUTPUT_SIZE, TAG_CODEC_OUTPUT));
        if (area->Output == nullptr) {
            ReportAllocationFailure(CODEC_OUTPUT_SIZE, "bCzL");
            PageCodecDestroy(codec);
            return nullptr;
        }
        area->Page = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CODEC_PAGE_SIZE, TAG_CODEC_PAGE));
        if (area->Page == nullptr) {
            ReportAllocationFailure(CODEC_PAGE_SIZE, "bDzL");
            PageCodecDestroy(codec);
            return nullptr;
        }
        // The dictionary has the size that the LZO1X-1(12) compressor requires for its work
        // memory.
        area->Dictionary = ExAllocatePoolWithTag(NonPagedPool, LZO1X_1_12_MEM_COMPRESS, TAG_CODEC_DICTIONARY);
        if (area->Dictionary == nullptr) {
            ReportAllocationFailure(LZO1X_1_12_MEM_COMPRESS, "0lzL");
            PageCodecDestroy(codec);
            return nullptr;
        }
    }
    // The codec is marked ready only after every work area is complete.
    PageCodecSetReady(codec, TRUE);
    return codec;
}

void PageCodecDestroy(PageCodec* codec)
{
    if (codec == nullptr) {
        return;
    }
    // A null WorkAreas means the build failed before the array was allocated; the members of each
    // area are checked one by one because a build can stop in the middle of an area.
    if (codec->WorkAreas != nullptr) {
        for (ULONG i = 0; i < codec->ProcessorCount; i++) {
            CodecWorkArea* area = &codec->WorkAreas[i];
            if (area->Output != nullptr) {
                ExFreePoolWithTag(area->Output, TAG_CODEC_OUTPUT);
            }
            if (area->Page != nullptr) {
                ExFreePoolWithTag(area->Page, TAG_CODEC_PAGE);
            }
            if (area->Dictionary != nullptr) {
                ExFreePoolWithTag(area->Dictionary, TAG_CODEC_DICTIONARY);
            }
        }
        ExFreePoolWithTag(codec->WorkAreas, TAG_CODEC_WORK);
    }
    ExFreePoolWithTag(codec, TAG_CODEC);
}

void PageCodecSetReady(PageCodec* codec, BOOLEAN ready)
{
    if (codec != nullptr) {
        // The interlocked exchange makes the new flag visible to callers on other processors.
        InterlockedExchange(&codec->Ready, ready ? 1 : 0);
    }
}

namespace {

// Counts the one bits of length bytes, 32 bytes at a time into four sums (independent sums
// keep the processor's adders busy while the page streams in).
template <class Count>
ULONGLONG CountOnes(const UCHAR* data, ULONG length, Count count)
{
    ULONGLONG sums[4] = {};
    ULONG i = 0;
    // Whole 32-byte groups go through the word counts, and the remaining bytes are counted one at
    // a time; for example, 100 bytes give 3 groups (96 bytes) and 4 single bytes.
    for (; i + 4 * sizeof(ULONGLONG) <= length; i += 4 * sizeof(ULONGLONG)) {
        // One load per word: a copy of all four into an array goes through the stack.
        for (int k = 0; k < 4; k++) {
            ULONGLONG word;
            std::memcpy(&word, data + i + k * sizeof(ULONGLONG), sizeof(word));
            sums[k] += count(word);
        }
    }
    for (; i < length; i++) {
        sums[0] += count(static_cast<ULONGLONG>(data[i]));
    }
    return sums[0] + sums[1] + sums[2] + sums[3];
}

ULONGLONG CountOnesPortable(const UCHAR* data, ULONG length)
{
    return CountOnes(data, length, [](ULONGLONG word) { return static_cast<ULONGLONG>(std::popcount(word)); });
}

#if defined(__x86_64__) || defined(__i386__)
// The same with the processor's population-count instruction.
__attribute__((target("popcnt"))) ULONGLONG CountOnesWithPopcnt(const UCHAR* data, ULONG length)
{
    return CountOnes(data, length, [](ULONGLONG word) { return static_cast<ULONGLONG>(__builtin_popcountll(word)); });
}

// The same four 32-byte vectors at a time with the vector population count (a page takes 128
// of them instead of 512 scalar counts); the tail goes to the scalar count.
__attribute__((target("popcnt,avx2,avx512f,avx512vl,avx512vpopcntdq"))) ULONGLONG
CountOnesWithVectorPopcnt(const UCHAR* data, ULONG length)
{
    __m256i sums[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                       _mm256_setzero_si256()};
    ULONG i = 0;
    // Each iteration counts 128 bytes in four vectors, so a 4096-byte page takes 32 iterations.
    for (; i + 4 * sizeof(__m256i) <= length; i += 4 * sizeof(__m256i)) {
        for (int k = 0; k < 4; k++) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + k * sizeof(__m256i)));
            sums[k] = _mm256_add_epi64(sums[k], _mm256_popcnt_epi64(bytes));
        }
    }
    const __m256i all = _mm256_add_epi64(_mm256_add_epi64(sums[0], sums[1]), _mm256_add_epi64(sums[2], sums[3]));
    ULONGLONG lanes[4];
    // The four 64-bit lanes are stored and added to give a single total.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), all);
    // Bytes after the last whole 128-byte group are counted by the scalar routine; for example,
    // 200 bytes are counted as 128 by vector and 72 by scalar.
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + CountOnesWithPopcnt(data + i, length - i);
}
#endif

using CountOnesRoutine = ULONGLONG (*)(const UCHAR*, ULONG);

// The fastest count the processor offers.
CountOnesRoutine ChooseCountOnes()
{
#if defined(__x86_64__) || defined(__i386__)
    // This fills in the processor-feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("popcnt")) {
        return CountOnesWithVectorPopcnt;
    }
    if (__builtin_cpu_supports("popcnt")) {
        return CountOnesWithPopcnt;
    }
#endif
    return CountOnesPortable;
}

}  // namespace

ULONG BitBalance(const void* bytes, ULONG length)
{
    if (length == 0) {
        // An empty buffer answers 0 and avoids a division by zero below.
        return 0;
    }
    // The counting routine is chosen on the first call and reused afterwards.
    static const CountOnesRoutine countOnes = ChooseCountOnes();
    const ULONGLONG ones = countOnes(static_cast<const UCHAR*>(bytes), length);
    // The percentage is truncated. For a 4096-byte page (32768 bits), 16000 ones give 48, and
    // 20000 ones give 61.
    const ULONG percent = static_cast<ULONG>(ones * 100 / (static_cast<ULONGLONG>(length) * 8));
    // Shares above half are folded back, so 61 % ones reads as 39, the same as 39 % ones.
    return percent < 51 ? percent : 100 - percent;
}
