// Executive resources: shared/exclusive locks with recursive ownership.
//
// An exclusive owner may acquire again, shared or exclusive (both count as exclusive recursion).
// A thread that already holds shared access gets it again at once; new sharers wait while an
// exclusive acquire is waiting, so writers are not starved.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "km/resource.h"
#include "km/thread.h"

namespace {

// Lock guards every field and Changed is signalled when the resource may have become free.
// SharedCount is the sum of the per-thread counts in SharedOwners, and ExclusiveWaiters counts
// threads blocked in an exclusive acquire so that new sharers hold back.
struct ResourceImpl {
    std::mutex Lock;
    std::condition_variable Changed;
    PKTHREAD ExclusiveOwner = nullptr;
    ULONG ExclusiveCount = 0;
    ULONG ExclusiveWaiters = 0;
    std::unordered_map<PKTHREAD, ULONG> SharedOwners;
    ULONG SharedCount = 0;
};

ResourceImpl* Impl(PERESOURCE resource) { return static_cast<ResourceImpl*>(resource->Impl); }

}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE resource)
{
    // Every other call dereferences Impl, so a failed initialization must not be used.
    resource->Impl = new (std::nothrow) ResourceImpl;
    return resource->Impl != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE resource)
{
    delete Impl(resource);
    resource->Impl = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait)
{
    ResourceImpl* impl = Impl(resource);
    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock<std::mutex> guard(impl->Lock);
    // Owner recursion only bumps the count; each acquire needs its own release.
    if (impl->ExclusiveOwner == self) {
        ++impl->ExclusiveCount;
        return TRUE;
    }
    // Exclusive access needs no owner and no sharer at all.
    auto free = [impl] { return impl->ExclusiveOwner == nullptr && impl->SharedCount == 0; };
    if (!free()) {
        if (!wait) {
            return FALSE;
        }
        // Counted while blocked so that ExAcquireResourceSharedLite turns away new sharers until
        // this thread gets in.
        ++impl->ExclusiveWaiters;
        impl->Changed.wait(guard, free);
        --impl->ExclusiveWaiters;
    }
    impl->ExclusiveOwner = self;
    impl->ExclusiveCount = 1;
    return TRUE;
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait)
{
    ResourceImpl* impl = Impl(resource);
    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock<std::mutex> guard(impl->Lock);
    // The exclusive owner's shared request becomes exclusive recursion: exclusive then shared
    // leaves ExclusiveCount at 2, and two releases free the resource.
    if (impl->ExclusiveOwner == self) {
        ++impl->ExclusiveCount;
        return TRUE;
    }
    auto held = impl->SharedOwners.find(self);
    if (held == impl->SharedOwners.end()) {
        // Only a thread with no shared hold is stopped by a waiting writer; a recursive sharer
        // goes straight on, so it never waits on a writer that is waiting for it.
        auto open = [impl] { return impl->ExclusiveOwner == nullptr && impl->ExclusiveWaiters == 0; };
        if (!open()) {
            if (!wait) {
                return FALSE;
            }
            impl->Changed.wait(guard, open);
        }
        impl->SharedOwners[self] = 1;
    } else {
        ++held->second;
    }
    ++impl->SharedCount;
    return TRUE;
}

void ExReleaseResourceLite(PERESOURCE resource)
{
    ResourceImpl* impl = Impl(resource);
    PKTHREAD self = KeGetCurrentThread();
    std::lock_guard<std::mutex> guard(impl->Lock);
    // Checked first, so every release by the exclusive owner, including those matching its shared
    // acquires, comes off ExclusiveCount.
    if (impl->ExclusiveOwner == self) {
        if (--impl->ExclusiveCount == 0) {
            impl->ExclusiveOwner = nullptr;
            impl->Changed.notify_all();
        }
        return;
    }
    auto held = impl->SharedOwners.find(self);
    if (held == impl->SharedOwners.end()) {
        // Releasing a resource this thread does not hold is a bug check.
        KeBugCheckEx(MUTEX_NOT_OWNED, reinterpret_cast<ULONG_PTR>(resource), 0, 0, 0x40);
    }
    if (--held->second == 0) {
        impl->SharedOwners.erase(held);
    }
    // Waiters are woken when the last sharer leaves, the point at which an exclusive acquire can
    // go ahead.
    if (--impl->SharedCount == 0) {
        impl->Changed.notify_all();
    }
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE resource)
{
    ResourceImpl* impl = Impl(resource);
    std::lock_guard<std::mutex> guard(impl->Lock);
    return impl->ExclusiveOwner == KeGetCurrentThread() ? TRUE : FALSE;
}

ULONG ExIsResourceAcquiredSharedLite(PERESOURCE resource)
{
    ResourceImpl* impl = Impl(resource);
    PKTHREAD self = KeGetCurrentThread();
    std::lock_guard<std::mutex> guard(impl->Lock);
    // For the exclusive owner the exclusive recursion count is reported.
    if (impl->ExclusiveOwner == self) {
        return impl->ExclusiveCount;
    }
    auto held = impl->SharedOwners.find(self);
    return held == impl->SharedOwners.end() ? 0 : held->second;
}
