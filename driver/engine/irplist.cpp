// The IrpList: the pool of contexts for the engine's disk requests, taking and giving back.
#include "engine/irplist.h"

#include <cstring>

#include "drv/pooltags.h"
#include "engine/stats.h"
#include "frame/events.h"
#include "frame/globals.h"

namespace {

// Frees a context's IRP, buffer and record.
VOID FreeContext(IrpContext* context)
{
    // The flag is read first because the record holding it is freed last; the null checks let this
    // undo a context that AllocateContext only half built.
    const BOOLEAN fromList = context->FromList;
    if (context->Irp != nullptr) {
        IoFreeIrp(context->Irp);
    }
    if (context->Buffer != nullptr) {
        ExFreePoolWithTag(context->Buffer, fromList ? TAG_IRP_BUFFER : TAG_IRP_BUFFER_EXTRA);
    }
    ExFreePoolWithTag(context, fromList ? TAG_IRP_CONTEXT : TAG_IRP_CONTEXT_EXTRA);
}

// Allocates a context with its buffer and an IRP of stackSize locations; null on failure.
IrpContext* AllocateContext(BOOLEAN fromList, CCHAR stackSize)
{
    // The record is zeroed so that Irp and Buffer are null for FreeContext if a later allocation
    // fails; the MDL lives inside the record in MdlSpace, so it needs no allocation of its own.
    IrpContext* context = static_cast<IrpContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IrpContext), fromList ? TAG_IRP_CONTEXT : TAG_IRP_CONTEXT_EXTRA));
    if (context == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void*>(context), 0, sizeof(IrpContext));
    context->FromList = fromList;
    context->MajorFunction = CONTEXT_MAJOR_UNSET;
    context->Buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, ENGINE_PAGE_SIZE, fromList ? TAG_IRP_BUFFER : TAG_IRP_BUFFER_EXTRA));
    context->Irp = IoAllocateIrp(stackSize, FALSE);
    if (context->Buffer == nullptr || context->Irp == nullptr) {
        FreeContext(context);
        return nullptr;
    }
    context->EmbeddedMdl = reinterpret_cast<PMDL>(context->MdlSpace);
    return context;
}

// Describes the own buffer with the embedded MDL and clears the IRP's file object.
VOID PrepareContext(IrpContext* context)
{
    // Rebuilt each time a context is handed out, so the embedded MDL again describes the whole
    // page buffer.
    MmInitializeMdl(context->EmbeddedMdl, context->Buffer, ENGINE_PAGE_SIZE);
    MmBuildMdlForNonPagedPool(context->EmbeddedMdl);
    context->Irp->Tail.Overlay.OriginalFileObject = nullptr;
}

// Stack size of an extra context: one more than the disk of index 0 needs, else the default.
CCHAR ExtraStackSize(IrpList* list)
{
    // The stack size is fixed when the IRP is allocated, so extras are sized from the target of
    // disk 0 when it exists.
    DiskRecord* disk = list->Disks != nullptr ? list->Disks[0] : nullptr;
    if (disk != nullptr && disk->TargetDevice != nullptr) {
        return static_cast<CCHAR>(disk->TargetDevice->StackSize + 1);
    }
    return IRP_CONTEXT_STACK;
}

}  // namespace

IrpList* IrpListCreate(DiskRecord* volatile* disks)
{
    IrpList* list = static_cast<IrpList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IrpList), TAG_IRP_LIST));
    if (list == nullptr) {
        ReportAllocationFailure(80, "irpc");
        return nullptr;
    }
    std::memset(static_cast<void*>(list), 0, sizeof(IrpList));
    InitializeListHead(&list->Free);
    KeInitializeSpinLock(&list->Lock);
    list->Disks = disks;
    // Allocation failures are skipped, so the list may hold fewer than IRP_LIST_CONTEXTS;
    // PreallocatedContexts counts those actually made, and IrpListDestroy waits for exactly that
    // many.
    for (ULONG i = 0; i < IRP_LIST_CONTEXTS; i++) {
        IrpContext* context = AllocateContext(TRUE, IRP_CONTEXT_STACK);
        if (context == nullptr) {
            continue;
        }
        PrepareContext(context);
        list->PreallocatedContexts++;
        InsertTailList(&list->Free, &context->Link);
    }
    return list;
}

VOID IrpListDestroy(IrpList* list)
{
    if (list == nullptr) {
        return;
    }
    ULONG freed = 0;
    // Drains the free list, then sleeps 100 ms and drains again until as many list contexts as
    // were preallocated have been freed, so it blocks while any is still out; extras are never on
    // this list.
    for (;;) {
        for (;;) {
            KIRQL old;
            KeAcquireSpinLock(&list->Lock, &old);
            IrpContext* context = nullptr;
            if (!IsListEmpty(&list->Free)) {
                context = CONTAINING_RECORD(RemoveHeadList(&list->Free), IrpContext, Link);
            }
            KeReleaseSpinLock(&list->Lock, old);
            if (context == nullptr) {
                break;
            }
            FreeContext(context);
            freed++;
        }
        if (freed >= list->PreallocatedContexts) {
            break;
        }
        LARGE_INTEGER delay;
        delay.QuadPart = -100 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    ExFreePoolWithTag(list, TAG_IRP_LIST);
}

IrpContext* GetIrpContext(IrpList* list, BOOLEAN mayAllocateExtra, ULONG pages)
{
    IrpContext* context = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    ZynStatistics.IrpListAllocations++;
    // The head is taken under the spin lock, and the statistics and allocation happen after it is
    // released.
    if (!IsListEmpty(&list->Free)) {
        context = CONTAINING_RECORD(RemoveHeadList(&list->Free), IrpContext, Link);
    }
    KeReleaseSpinLock(&list->Lock, old);

    if (context != nullptr) {
        const LONG out = InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpCurrentOutstandingAllocations));
        LONG peak = ReadNoFence(reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpMaxOutstandingAllocations));
        // Raises the peak by compare-exchange: with out 7 and peak 5 it swaps 5 for 7; if another
        // thread stored 6 first, prior is 6 and the loop tries again against 6.
        while (out > peak) {
            const LONG prior = InterlockedCompareExchange(
                reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpMaxOutstandingAllocations), out, peak);
            if (prior == peak) {
                break;
            }
            peak = prior;
        }
    } else {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpListAllocationFails));
        if (!mayAllocateExtra) {
            return nullptr;
        }
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpDynamicAllocations));
        // Increment first, then check, reserves a slot atomically; the increment is undone when it
        // passes IRP_LIST_MAX_EXTRA or the allocation fails.
        if (InterlockedIncrement(&list->ExtraContexts) > IRP_LIST_MAX_EXTRA) {
            InterlockedDecrement(&list->ExtraContexts);
            return nullptr;
        }
        UNREFERENCED_PARAMETER(pages);
        context = AllocateContext(FALSE, ExtraStackSize(list));
        if (context == nullptr) {
            InterlockedDecrement(&list->ExtraContexts);
            return nullptr;
        }
    }
    PrepareContext(context);
    return context;
}

VOID PutIrpContext(IrpList* list, IrpContext* context)
{
    // Extras are freed and their slot released; list contexts go back to the tail, so the free
    // list is reused in order.
    if (context == nullptr) {
        return;
    }
    if (!context->FromList) {
        FreeContext(context);
        InterlockedDecrement(&list->ExtraContexts);
        return;
    }
    InterlockedDecrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.IrpCurrentOutstandingAllocations));
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    InsertTailList(&list->Free, &context->Link);
    KeReleaseSpinLock(&list->Lock, old);
}

IrpContext* NewIrpContext(BlockCache* cache, PIRP incoming, DiskRecord* disk, volatile LONG* pendingCount,
                          UCHAR policy, BOOLEAN mayAllocateExtra)
{
    // Only a caller that may sleep waits in the throttle; one holding a bin lock or running a
    // completion takes what there is.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        // Polls at 1 ms while flush and disk requests together reach IRP_THROTTLE_LIMIT.
        while (ReadNoFence(&cache->OutstandingFlushIrps) + ReadNoFence(&cache->OutstandingIoIrps) >= IRP_THROTTLE_LIMIT) {
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&ZynStatistics.WaitOnIrpDelay));
            LARGE_INTEGER delay;
            delay.QuadPart = -1 * 10000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    }
    return NewIrpContextUnthrottled(cache, incoming, disk, pendingCount, policy, mayAllocateExtra);
}

IrpContext* NewIrpContextUnthrottled(BlockCache* cache, PIRP incoming, DiskRecord* disk, volatile LONG* pendingCount,
                                     UCHAR policy, BOOLEAN mayAllocateExtra)
{
    // disk must not be null, since its index is read below; every per-run field is reset because a
    // context from the list still holds its previous use.
    IrpContext* context = GetIrpContext(cache->Irps, mayAllocateExtra, 1);
    if (context == nullptr) {
        return nullptr;
    }
    context->Cache = cache;
    context->Policy = policy;
    context->Incoming = incoming;
    context->Disk = disk;
    context->DiskIndex = static_cast<USHORT>(disk->DiskIndex);
    context->PendingCount = pendingCount;
    context->RunLength = 0;
    context->RunBufferOffset = 0;
    context->RunBuffer = nullptr;
    context->RunDiskOffset = 0;
    context->MajorFunction = CONTEXT_MAJOR_UNSET;
    IoReuseIrp(context->Irp, STATUS_NOT_SUPPORTED);
    context->Irp->MdlAddress = nullptr;
    context->LoadTag = nullptr;
    context->LeadingReservedTag = nullptr;
    context->TrailingReservedTag = nullptr;
    context->Snapshot = 0;
    context->LoadSuspect = 0;
    context->Attempts = 0;
    // A context without an incoming request is a background one.
    context->Kind = incoming != nullptr ? ContextRequest : ContextBackground;
    InitializeListHead(&context->Link);
    return context;
}

VOID SetRun(IrpContext* context, ULONG length, ULONG bufferOffset, PUCHAR buffer, ULONGLONG diskOffset)
{
    // The first piece (RunLength 0) fixes where the run starts; later pieces only add their
    // length, so they are taken to follow on: 4096 bytes at disk offset 8192, then 4096 more, give
    // RunLength 8192 still starting at 8192.
    if (context->RunLength == 0) {
        context->RunLength = length;
        context->RunBufferOffset = bufferOffset;
        context->RunBuffer = buffer;
        context->RunDiskOffset = diskOffset;
    } else {
        context->RunLength += length;
    }
}
