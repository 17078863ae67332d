// Open-file records: the file-system filter's open and close notifications and the open-file
// list.
#include <cstring>

#include "control/zyncontrol.h"
#include "drv/pooltags.h"
#include "frame/globals.h"
#include "tracking/filename.h"
#include "tracking/policy.h"
#include "tracking/records.h"
#include "tracking/trackeddb.h"

namespace {

// Create options proper: the low 24 bits (the disposition is the high byte).
constexpr ULONG CreateOptionsMask = 0x00FFFFFF;

// Bytes an open-file list entry needs at least to be written.
constexpr ULONG OpenFileEntryMinimum = 28;

// Counts the creation flags of one open.
void CountCreateFlags(ULONG fileFlags, ULONG options)
{
    StatisticsRecord& s = ZynStatistics;
    if ((options & FILE_DIRECTORY_FILE) != 0) CountStatistic(&s.CreateFlagDir);
    if ((fileFlags & FO_STREAM_FILE) != 0) CountStatistic(&s.CreateFlagStream);
    if ((options & FILE_OPEN_BY_FILE_ID) != 0) CountStatistic(&s.CreateFlagOpenedById);
    if ((fileFlags & FO_DELETE_ON_CLOSE) != 0 || (options & FILE_DELETE_ON_CLOSE) != 0) {
        CountStatistic(&s.CreateFlagDeleteOnClose);
    }
    if ((fileFlags & FO_RANDOM_ACCESS) != 0 || (options & FILE_RANDOM_ACCESS) != 0) {
        CountStatistic(&s.CreateFlagRandom);
    }
    if ((fileFlags & FO_SEQUENTIAL_ONLY) != 0 || (options & FILE_SEQUENTIAL_ONLY) != 0) {
        CountStatistic(&s.CreateFlagSequential);
    }
    if ((fileFlags & FO_NO_INTERMEDIATE_BUFFERING) != 0 || (options & FILE_NO_INTERMEDIATE_BUFFERING) != 0) {
        CountStatistic(&s.CreateFlagNonBuffered);
    }
    if ((fileFlags & FO_WRITE_THROUGH) != 0 || (options & FILE_WRITE_THROUGH) != 0) {
        CountStatistic(&s.CreateFlagWriteThrough);
    }
    if ((fileFlags & FO_TEMPORARY_FILE) != 0) CountStatistic(&s.CreateFlagTemporary);
}

// The stream key of a file object: its stream context, a 32-bit value; 0 without one.
ULONG StreamKey(PFILE_OBJECT fileObject)
{
    return fileObject == nullptr ? 0 : static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(fileObject->FsContext));
}

// Adds or subtracts one from a gauge shared by all buckets.
void AdjustGauge(ULONG* gauge, LONG delta)
{
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(gauge), delta);
}

// Keeps the CachedFiles gauge a count of records whose effective policy caches. Bucket lock held.
void SyncCachedFiles(OpenFileRecord* record)
{
    const BOOLEAN cached = (record->EffectivePolicy & PolicyPassThrough) == 0;
    if (cached != record->CountedCached) {
        AdjustGauge(&ZynStatistics.CachedFiles, cached ? 1 : -1);
        record->CountedCached = cached;
    }
}

// What a new open-file record is made from.
struct OpenNaming {
    UCHAR Policy;          // PolicyByte of the chosen name record
    ULONG FileFlags;       // file-object flags that take part in the policy
    ULONG Options;         // create options that take part in the policy
    UNICODE_STRING Name;   // the file's name ("kzNF" block), empty when not read
};

// Picks the name record of an open that has no record yet: the paging-file record, the
// tracked name that matches, the dynamic-files record, or the untracked-files record.
void NameTheOpen(TrackedFileDatabase* db, PIO_STACK_LOCATION stack, PDEVICE_OBJECT device,
                 PCUNICODE_STRING driveName, OpenNaming* naming)
{
    naming->Name = UNICODE_STRING{0, 0, nullptr};
    if ((stack->Flags & SL_OPEN_PAGING_FILE) != 0) {
        naming->Policy = static_cast<UCHAR>(db->PagefileRecord->PolicyWord);
        naming->FileFlags = 0;
        naming->Options = 0;
        return;
    }

    // The name query waits and the names lock is a resource: neither is possible at
    // DISPATCH_LEVEL, where the open counts as one whose name could not be read.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL && QueryFileName(stack->FileObject, device, driveName, &naming->Name)) {
        AcquireNamesLock(db, TRUE);
        TrackedNameRecord* record = LookupTrackedName(db, &naming->Name, FALSE);
        if (record != nullptr) {
            RemoveEntryList(&record->LruLinks);
            InsertHeadList(&db->NameLruList, &record->LruLinks);
            naming->Policy = static_cast<UCHAR>(record->PolicyWord);
        } else {
            naming->Policy = static_cast<UCHAR>(db->DynamicFilesRecord->PolicyWord);
        }
        ReleaseNamesLock(db);
        return;
    }

    CountStatistic(&ZynStatistics.UntrackedFileCreates);
    naming->Policy = static_cast<UCHAR>(db->UntrackedFilesRecord->PolicyWord);
    naming->FileFlags = 0;
    naming->Options = 0;
}

// Makes the record of a stream and puts it at the head of its chain; bucket lock held.
OpenFileRecord* AddOpenFile(TrackedFileDatabase* db, OpenFileBucket* bucket, ULONG key, const OpenNaming& naming)
{
    auto* record = static_cast<OpenFileRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(OpenFileRecord), TAG_TRACKED_FILE));
    if (record == nullptr) {
        return nullptr;
    }
    record->Key = key;
    record->OpenCount = 1;
    record->NamePolicy = naming.Policy;
    record->EffectivePolicy = PolicyWriteBack;
    record->CountedCached = FALSE;
    record->Name = UNICODE_STRING{0, 0, nullptr};
    if (naming.Name.Buffer != nullptr) {
        const SIZE_T bytes = naming.Name.Length + sizeof(WCHAR);
        auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_TRACKED_NAME));
        if (copy != nullptr) {  // without it the record stays nameless
            std::memcpy(copy, naming.Name.Buffer, naming.Name.Length);
            copy[naming.Name.Length / sizeof(WCHAR)] = 0;
            record->Name = UNICODE_STRING{naming.Name.Length, static_cast<USHORT>(bytes), copy};
        }
    }
    InsertHeadList(&bucket->Chain, &record->BucketLinks);
    InterlockedIncrement(&db->OpenFileCount);
    AdjustGauge(&ZynStatistics.OpenFileHashSize, 1);
    return record;
}

// Drops one open of a stream and frees its record when no open and no section is left.
void ReleaseOpenFile(TrackedFileDatabase* db, OpenFileRecord* record, PFILE_OBJECT fileObject)
{
    // Stream file objects are made by the file system itself; they never took an open.
    const LONG count = (fileObject->Flags & FO_STREAM_FILE) != 0 ? ReadNoFence(&record->OpenCount)
                                                                  : InterlockedDecrement(&record->OpenCount);
    if (count >= 1) {
        return;
    }
    const PSECTION_OBJECT_POINTERS sections = fileObject->SectionObjectPointer;
    if (sections == nullptr || (sections->DataSectionObject == nullptr && sections->ImageSectionObject == nullptr)) {
        FreeOpenFile(db, record);
    }
}

// Writes one open-file list entry into room bytes at out (room >= OpenFileEntryMinimum);
// answers its size.
ULONG WriteOpenFileEntry(UCHAR* out, ULONG room, ULONG number, ULONG bucketIndex, const OpenFileRecord* record)
{
    ULONG nameBytes = record->Name.Length + sizeof(WCHAR);
    if (nameBytes > room - sizeof(OpenFileEntryHeader)) {
        nameBytes = room - sizeof(OpenFileEntryHeader);
    }
    OpenFileEntryHeader header;
    header.EntryNumber = number;
    header.BucketIndex = bucketIndex;
    header.Policy = record->EffectivePolicy;
    header.OpenCount = static_cast<ULONG>(ReadNoFence(&record->OpenCount));
    header.Key = record->Key;
    header.NameBytes = nameBytes;
    std::memcpy(out, &header, sizeof(header));

    UCHAR* name = out + sizeof(header);
    if (record->Name.Buffer != nullptr) {
        const ULONG available = record->Name.Length + sizeof(WCHAR);  // the name keeps its NUL
        std::memcpy(name, record->Name.Buffer, nameBytes < available ? nameBytes : available);
    }
    name[nameBytes - 2] = 0;
    name[nameBytes - 1] = 0;
    return sizeof(header) + nameBytes;
}

}  // namespace

void LockBucket(OpenFileBucket* bucket)
{
    KIRQL irql;
    KeAcquireSpinLock(&bucket->Lock, &irql);
    bucket->SavedIrql = irql;
}

void UnlockBucket(OpenFileBucket* bucket) { KeReleaseSpinLock(&bucket->Lock, bucket->SavedIrql); }

OpenFileRecord* FindOpenFile(OpenFileBucket* bucket, ULONG key)
{
    for (PLIST_ENTRY entry = bucket->Chain.Flink; entry != &bucket->Chain; entry = entry->Flink) {
        OpenFileRecord* record = CONTAINING_RECORD(entry, OpenFileRecord, BucketLinks);
        if (record->Key == key) {
            return record;
        }
    }
    return nullptr;
}

void FreeOpenFile(TrackedFileDatabase* db, OpenFileRecord* record)
{
    RemoveEntryList(&record->BucketLinks);
    InterlockedDecrement(&db->OpenFileCount);
    AdjustGauge(&ZynStatistics.OpenFileHashSize, -1);
    if (record->CountedCached) {
        AdjustGauge(&ZynStatistics.CachedFiles, -1);
    }
    if (record->Name.Buffer != nullptr) {
        ExFreePoolWithTag(record->Name.Buffer, TAG_TRACKED_NAME);
    }
    ExFreePoolWithTag(record, TAG_TRACKED_FILE);
}

ULONG CreateNotify(PIO_STACK_LOCATION stack, PDEVICE_OBJECT device, PCUNICODE_STRING driveName)
{
    TrackedFileDatabase* db = TrackedFileDb;
    if (!TrackingIsEnabled() || db == nullptr) {
        return NotifyTrackingDisabled;
    }

    PFILE_OBJECT fileObject = stack->FileObject;
    OpenNaming naming;
    naming.FileFlags = fileObject != nullptr ? fileObject->Flags : 0;
    naming.Options = stack->Parameters.Create.Options & CreateOptionsMask;
    naming.Name = UNICODE_STRING{0, 0, nullptr};
    CountCreateFlags(naming.FileFlags, naming.Options);

    const ULONG key = StreamKey(fileObject);
    if (key == 0) {
        CountStatistic(&ZynStatistics.UntrackedFileCreates);
        return NotifyTrackingDisabled;
    }

    OpenFileBucket* bucket = BucketOfKey(db, key);
    LockBucket(bucket);
    OpenFileRecord* record = FindOpenFile(bucket, key);
    if (record == nullptr) {
        // Naming may wait: it runs without the bucket lock, and the chain is searched again.
        UnlockBucket(bucket);
        NameTheOpen(db, stack, device, driveName, &naming);
        LockBucket(bucket);
        record = FindOpenFile(bucket, key);
        if (record == nullptr) {
            record = AddOpenFile(db, bucket, key, naming);
            if (record == nullptr) {
                UnlockBucket(bucket);
                FreeQueriedName(&naming.Name);
                return NotifyTrackingDisabled;
            }
        } else {
            InterlockedIncrement(&record->OpenCount);
        }
    } else {
        InterlockedIncrement(&record->OpenCount);
    }

    CountStatistic(&ZynStatistics.TrackedFileCreates);
    EffectivePolicy(record, naming.FileFlags, naming.Options, record->NamePolicy);
    SyncCachedFiles(record);
    UnlockBucket(bucket);
    FreeQueriedName(&naming.Name);
    return CreateNotifyTracked;
}

ULONG CloseNotify(PIO_STACK_LOCATION stack)
{
    TrackedFileDatabase* db = TrackedFileDb;
    if (!TrackingIsEnabled() || db == nullptr) {
        return NotifyTrackingDisabled;
    }

    const ULONG key = StreamKey(stack->FileObject);
    if (key == 0) {
        CountStatistic(&ZynStatistics.NonOpenedCloses);
        return CloseNotifyDone;
    }

    OpenFileBucket* bucket = BucketOfKey(db, key);
    LockBucket(bucket);
    OpenFileRecord* record = FindOpenFile(bucket, key);
    if (record == nullptr) {
        CountStatistic(&ZynStatistics.NonOpenedCloses);
    } else {
        ReleaseOpenFile(db, record, stack->FileObject);
        CountStatistic(&ZynStatistics.OpenedFileCloses);
    }
    UnlockBucket(bucket);
    return CloseNotifyDone;
}

NTSTATUS ListOpenFiles(ULONG skip, PVOID buffer, PULONG length)
{
    if (buffer == nullptr || length == nullptr || *length == 0) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const ULONG room = *length;
    auto* out = static_cast<UCHAR*>(buffer);
    std::memset(out, 0, room);

    ULONG written = 0;
    ULONG number = 0;
    TrackedFileDatabase* db = TrackedFileDb;
    if (TrackingIsEnabled() && db != nullptr) {
        for (ULONG index = 0; index < db->BucketCount && room - written >= OpenFileEntryMinimum; index++) {
            OpenFileBucket* bucket = &db->OpenFileTable[index];
            LockBucket(bucket);
            for (PLIST_ENTRY entry = bucket->Chain.Flink;
                 entry != &bucket->Chain && room - written >= OpenFileEntryMinimum; entry = entry->Flink) {
                const OpenFileRecord* record = CONTAINING_RECORD(entry, OpenFileRecord, BucketLinks);
                if (skip != 0 && (record->EffectivePolicy & PolicyPassThrough) != 0) {
                    continue;
                }
                written += WriteOpenFileEntry(out + written, room - written, number, index, record);
                number++;
            }
            UnlockBucket(bucket);
        }
    }
    *length = written;
    return STATUS_SUCCESS;
}
