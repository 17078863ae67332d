/*
 * Checks the kernel pool: per-tag counts of outstanding allocations and bytes, block alignment,
 * fault injection that fails one numbered allocation or every allocation of a tag, a machine stop
 * when a block is freed under another tag, and KeCatchRaisedStatus returning the status an
 * ExRaiseStatus raised. Usage is read with ZynPoolQueryTag and compared against snapshots taken
 * before each test acts.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "km/kernel.h"

namespace {

constexpr ULONG kTag = PoolTag("tPoL");

TEST(Pool, CountsOutstandingAllocationsAndBytesPerTag)
{
    // Comparing against this snapshot keeps the checks independent of earlier use of the tag.
    ZynPoolTagUsage before = ZynPoolQueryTag(kTag);
    PVOID small = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    PVOID large = ExAllocatePoolWithTag(PagedPool, 3 * PAGE_SIZE, kTag);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % PAGE_SIZE, 0u) << "page-sized blocks are page aligned";

    ZynPoolTagUsage during = ZynPoolQueryTag(kTag);
    EXPECT_EQ(during.Allocations - before.Allocations, 2);
    // Bytes are the sizes asked for, 100 + 3 × PAGE_SIZE, with no rounding.
    EXPECT_EQ(during.Bytes - before.Bytes, 100 + 3 * PAGE_SIZE);

    ExFreePoolWithTag(small, kTag);
    ExFreePool(large);
    ZynPoolTagUsage after = ZynPoolQueryTag(kTag);
    EXPECT_EQ(after.Allocations, before.Allocations);
    EXPECT_EQ(after.Bytes, before.Bytes);
}

TEST(Pool, FailsTheNthAllocationOfATagOnly)
{
    constexpr ULONG other = PoolTag("tPoO");
    LONGLONG failuresBefore = ZynPoolQueryTag(kTag).Failures;
    // Only kTag allocations count toward the third; the allocation under the other tag does not.
    ZynPoolFailNth(kTag, 3);
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID unrelated = ExAllocatePoolWithTag(NonPagedPool, 8, other);
    PVOID second = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID third = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(unrelated, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr) << "the third allocation of the tag fails";
    EXPECT_NE(fourth, nullptr) << "a failure is injected once";
    EXPECT_EQ(ZynPoolQueryTag(kTag).Failures - failuresBefore, 1);
    for (PVOID block : {first, second, fourth}) {
        ExFreePoolWithTag(block, kTag);
    }
    ExFreePoolWithTag(unrelated, other);

    // Every allocation of the tag fails until ZynPoolClearFaults.
    ZynPoolFailAll(kTag, true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    ZynPoolClearFaults();
    PVOID again = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(again, nullptr);
    ExFreePoolWithTag(again, kTag);
}

TEST(PoolDeathTest, FreeingWithAnotherTagStopsTheMachine)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    // The bad free runs in a child process that dies, so the block is still held here and is freed
    // with its own tag next.
    EXPECT_DEATH(ExFreePoolWithTag(block, PoolTag("tBAD")), "STOP: 0x000000C2");
    ExFreePoolWithTag(block, kTag);
}

TEST(Raise, CatchAnswersTheRaisedStatusOrSuccess)
{
    EXPECT_EQ(KeCatchRaisedStatus([] { ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES); }), STATUS_INSUFFICIENT_RESOURCES);
    bool ran = false;
    EXPECT_EQ(KeCatchRaisedStatus([&] { ran = true; }), STATUS_SUCCESS);
    EXPECT_TRUE(ran);
}

}  // namespace
