// Creation and destruction of the tracked-file database, and the paging files it starts with.
#include <cstring>

#include "control/zyncontrol.h"
#include "drv/pooltags.h"
#include "frame/events.h"
#include "frame/globals.h"
#include "tracking/pagingfiles.h"
#include "tracking/records.h"
#include "tracking/trackeddb.h"

TrackedFileDatabase* TrackedFileDb = nullptr;
volatile LONG TrackingEnabled = 0;

namespace {

// Name storage limit used when none is configured, in KB.
constexpr ULONG DefaultNameLimitKB = 512;

// Allocates a zeroed block of the root's tag, reporting a failure under what.
PVOID AllocateDatabaseBlock(SIZE_T bytes, const char* what)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_TRACKED_DB);
    if (block == nullptr) {
        ReportAllocationFailure(static_cast<ULONG>(bytes), what);
    } else {
        std::memset(block, 0, bytes);
    }
    return block;
}

// Makes one special name record from a constant name and a policy parameter.
TrackedNameRecord* MakeSpecialRecord(const WCHAR* text, ULONG policy)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return MakeNameRecord(&name, static_cast<UCHAR>(policy));
}

// Makes the paging-file, dynamic-files and untracked-files records; FALSE when one cannot be
// made (those made stay for destruction to free).
BOOLEAN MakeSpecialRecords(TrackedFileDatabase* db)
{
    db->PagefileRecord = MakeSpecialRecord(u"?:\\Pagefile.sys", ZynParameters.PolicyPagefile);
    db->DynamicFilesRecord = MakeSpecialRecord(u"?:\\DynamicFiles\\", ZynParameters.PolicyDynamic);
    db->UntrackedFilesRecord = MakeSpecialRecord(u"?:\\UntrackedFiles\\", ZynParameters.PolicyUntracked);
    return db->PagefileRecord != nullptr && db->DynamicFilesRecord != nullptr && db->UntrackedFilesRecord != nullptr;
}

// Builds the root, both tables and the path copy. STATUS_INSUFFICIENT_RESOURCES when memory
// runs out; what was made is left in the root for destruction.
NTSTATUS BuildTables(TrackedFileDatabase* db, PCUNICODE_STRING registryPath)
{
    db->BucketCount = TrackedBucketCount;
    InitializeListHead(&db->NameLruList);
    KeInitializeSpinLock(&db->PolicyLock);
    const ULONG limitKB =
        ZynParameters.TrackedFileDatabaseSizeKB != 0 ? ZynParameters.TrackedFileDatabaseSizeKB : DefaultNameLimitKB;
    const ULONGLONG limit = static_cast<ULONGLONG>(limitKB) * 1024;
    db->NameLimitBytes = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(limit);

    db->OpenFileTable = static_cast<OpenFileBucket*>(
        AllocateDatabaseBlock(TrackedBucketCount * sizeof(OpenFileBucket), "TF_HashTable"));
    if (db->OpenFileTable == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < TrackedBucketCount; i++) {
        InitializeListHead(&db->OpenFileTable[i].Chain);
        KeInitializeSpinLock(&db->OpenFileTable[i].Lock);
    }

    db->TrackedNameTable = static_cast<PLIST_ENTRY>(
        AllocateDatabaseBlock(TrackedBucketCount * sizeof(LIST_ENTRY), "TF_Tracked_HashTable"));
    if (db->TrackedNameTable == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < TrackedBucketCount; i++) {
        InitializeListHead(&db->TrackedNameTable[i]);
    }

    const USHORT pathBytes = registryPath != nullptr ? registryPath->Length : 0;
    db->RegistryPath.Buffer = static_cast<PWSTR>(AllocateDatabaseBlock(pathBytes + sizeof(WCHAR), "TFG->RP"));
    if (db->RegistryPath.Buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (pathBytes != 0) {
        std::memcpy(db->RegistryPath.Buffer, registryPath->Buffer, pathBytes);
    }
    db->RegistryPath.Length = pathBytes;
    db->RegistryPath.MaximumLength = static_cast<USHORT>(pathBytes + sizeof(WCHAR));

    if (!NT_SUCCESS(ExInitializeResourceLite(&db->NamesLock))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    db->NamesLockReady = TRUE;
    return STATUS_SUCCESS;
}

// Frees every open-file record, each under its bucket lock, and the table.
void FreeOpenFileTable(TrackedFileDatabase* db)
{
    if (db->OpenFileTable == nullptr) {
        return;
    }
    for (ULONG i = 0; i < db->BucketCount; i++) {
        OpenFileBucket* bucket = &db->OpenFileTable[i];
        LockBucket(bucket);
        while (!IsListEmpty(&bucket->Chain)) {
            FreeOpenFile(db, CONTAINING_RECORD(bucket->Chain.Flink, OpenFileRecord, BucketLinks));
        }
        UnlockBucket(bucket);
    }
    ExFreePoolWithTag(db->OpenFileTable, TAG_TRACKED_DB);
    db->OpenFileTable = nullptr;
}

// Frees one special record and clears its pointer.
void FreeSpecialRecord(TrackedNameRecord** record)
{
    if (*record != nullptr) {
        FreeNameRecord(*record);
        *record = nullptr;
    }
}

}  // namespace

NTSTATUS TrackedFileDatabaseCreate(PCUNICODE_STRING registryPath)
{
    if (TrackingIsEnabled()) {
        return STATUS_SUCCESS;
    }

    auto* db = static_cast<TrackedFileDatabase*>(AllocateDatabaseBlock(sizeof(TrackedFileDatabase), "TfGlobals"));
    if (db == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TrackedFileDb = db;

    NTSTATUS status = BuildTables(db, registryPath);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&TrackingEnabled, 1);
        if (!MakeSpecialRecords(db)) {
            status = STATUS_DEVICE_NOT_READY;
        }
    }
    if (!NT_SUCCESS(status)) {
        TrackedFileDatabaseDestroy();
        return status;
    }

    RegisterPagingFiles();
    return STATUS_SUCCESS;
}

VOID TrackedFileDatabaseDestroy(VOID)
{
    InterlockedExchange(&TrackingEnabled, 0);
    TrackedFileDatabase* db = TrackedFileDb;
    if (db == nullptr) {
        return;
    }

    FreeOpenFileTable(db);
    FreeSpecialRecord(&db->PagefileRecord);
    FreeSpecialRecord(&db->DynamicFilesRecord);
    FreeSpecialRecord(&db->UntrackedFilesRecord);
    if (db->TrackedNameTable != nullptr) {
        if (db->NamesLockReady) {
            AcquireNamesLock(db, TRUE);
            FreeAllTrackedNames(db);
            ReleaseNamesLock(db);
        }
        ExFreePoolWithTag(db->TrackedNameTable, TAG_TRACKED_DB);
        db->TrackedNameTable = nullptr;
    }
    if (db->RegistryPath.Buffer != nullptr) {
        ExFreePoolWithTag(db->RegistryPath.Buffer, TAG_TRACKED_DB);
    }
    if (db->NamesLockReady) {
        ExDeleteResourceLite(&db->NamesLock);
    }
    TrackedFileDb = nullptr;
    ExFreePoolWithTag(db, TAG_TRACKED_DB);
}
