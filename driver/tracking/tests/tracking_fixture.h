// Shared test scaffolding of the tracking component: default parameters, a database per test
// with leak checks, a stand-in file system that answers name queries, and file objects.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drv/pooltags.h"
#include "frame/globals.h"
#include "km/kernel.h"
#include "km/io.h"
#include "tracking/records.h"
#include "tracking/trackeddb.h"

namespace tracking_test {

// A counted string over a UTF-16 text kept alive by the caller.
inline UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.c_str());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    return s;
}

// A counted string over a constant UTF-16 text.
inline UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// The parameters a driver starts with from an empty registry key.
inline void SetDefaultParameters()
{
    ZynResetRecords();
    ZynParameters.PolicyGlobal = 241;
    ZynParameters.PolicyNoIntermediateBufferingFlag = 241;
    ZynParameters.PolicyWritethroughFlag = 242;
    ZynParameters.PolicyPagefile = 4;
    ZynParameters.PolicyDynamic = 4;
    ZynParameters.PolicyUntracked = 4;
    ZynParameters.PolicyKord = 242;
    ZynParameters.EnforceExactMatch = 1;
    ZynParameters.TrackedFileDatabaseSizeKB = 512;
    ZynParameters.IgnoreFlush = 1;
    ZynParameters.EnableEventLogging = 0;
}

// Outstanding allocations of one tag.
inline LONGLONG Outstanding(ULONG tag) { return ZynPoolQueryTag(tag).Allocations; }

// A stand-in file system: one device whose name queries answer the file object's FileName,
// or fail while Fail is set.
class FakeFileSystem {
public:
    FakeFileSystem()
    {
        EXPECT_EQ(ZynIoCreateDriver(u"TrackFs", &driver_), STATUS_SUCCESS);
        driver_->MajorFunction[IRP_MJ_QUERY_INFORMATION] = QueryInformation;
        driver_->MajorFunction[IRP_MJ_CREATE] = Succeed;
        driver_->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
        driver_->MajorFunction[IRP_MJ_CLOSE] = Succeed;
        EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        Current() = this;
    }
    ~FakeFileSystem()
    {
        Current() = nullptr;
        ZynIoUnloadDriver(driver_);
    }

    PDEVICE_OBJECT Device() const { return device_; }

    // Makes a file object of a path from the volume root, with a stream context and flags.
    PFILE_OBJECT Open(const std::u16string& path, ULONG key, ULONG flags = 0)
    {
        UNICODE_STRING name = Counted(path);
        PFILE_OBJECT file = ZynIoCreateFileObject(device_, &name);
        file->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(key));
        file->Flags |= flags;
        return file;
    }

    bool Fail = false;    // name queries answer STATUS_ACCESS_DENIED
    std::atomic<ULONG> Queries{0};  // name queries answered
    std::function<void()> OnQuery;  // runs once, inside the next name query, then is cleared
    ULONG ReportedLength = 0;       // nonzero: the name length the replies claim, whatever the name

private:
    static FakeFileSystem*& Current()
    {
        static FakeFileSystem* current = nullptr;
        return current;
    }

    static NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
    {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, 0);
        return STATUS_SUCCESS;
    }

    static NTSTATUS QueryInformation(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        FakeFileSystem* self = Current();
        if (self != nullptr && self->Fail) {
            status = STATUS_ACCESS_DENIED;
        } else if (stack->Parameters.QueryFile.FileInformationClass == FileNameInformation) {
            self->Queries++;
            if (self->OnQuery) {
                std::function<void()> hook = std::move(self->OnQuery);
                self->OnQuery = nullptr;
                hook();
            }
            const UNICODE_STRING& name = stack->FileObject->FileName;
            auto* reply = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            const ULONG room = stack->Parameters.QueryFile.Length - sizeof(ULONG);
            const ULONG bytes = name.Length;
            const ULONG claimed = self->ReportedLength != 0 ? self->ReportedLength : bytes;
            std::memcpy(reply, &claimed, sizeof(claimed));
            std::memcpy(reply + sizeof(ULONG), name.Buffer, bytes < room ? bytes : room);
            status = bytes <= room ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, 0);
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// A database built from default parameters for each test; leaks are checked at the end.
class TrackingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDefaultParameters();
        baseline_ = ZynPoolOutstandingAllocations();
        ASSERT_EQ(TrackedFileDatabaseCreate(&registryPath_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        ZynPoolClearFaults();
        TrackedFileDatabaseDestroy();
        for (PFILE_OBJECT file : files_) {
            ObDereferenceObject(file);
        }
        files_.clear();
        EXPECT_EQ(Outstanding(TAG_TRACKED_DB), 0);
        EXPECT_EQ(Outstanding(TAG_TRACKED_FILE), 0);
        EXPECT_EQ(Outstanding(TAG_TRACKED_NAME), 0);
        EXPECT_EQ(Outstanding(TAG_NAME_QUERY), 0);
    }

    // Rebuilds the database, after the test changed parameters that creation reads.
    void Recreate()
    {
        TrackedFileDatabaseDestroy();
        ASSERT_EQ(TrackedFileDatabaseCreate(&registryPath_), STATUS_SUCCESS);
    }

    BOOLEAN Add(const std::u16string& name, UCHAR policy)
    {
        UNICODE_STRING s = Counted(name);
        return AddTrackedName(&s, policy);
    }

    NTSTATUS Remove(const std::u16string& name)
    {
        UNICODE_STRING s = Counted(name);
        return RemoveTrackedName(&s);
    }

    // The PolicyWord of the record a name finds, or -1 when it finds none.
    int Lookup(const std::u16string& name, BOOLEAN exactOnly = FALSE)
    {
        UNICODE_STRING s = Counted(name);
        AcquireNamesLock(TrackedFileDb, FALSE);
        const TrackedNameRecord* record = LookupTrackedName(TrackedFileDb, &s, exactOnly);
        const int word = record != nullptr ? record->PolicyWord : -1;
        ReleaseNamesLock(TrackedFileDb);
        return word;
    }

    // The tracked-files buffer as bytes.
    std::vector<UCHAR> TrackedList()
    {
        ULONG length = 0;
        EXPECT_TRUE(ListTrackedNames(nullptr, &length) == STATUS_BUFFER_TOO_SMALL || length == 0);
        std::vector<UCHAR> buffer(length);
        if (length != 0) {
            EXPECT_EQ(ListTrackedNames(buffer.data(), &length), STATUS_SUCCESS);
            buffer.resize(length);
        }
        return buffer;
    }

    // Reports an open of a file object of the fake file system, on drive C.
    ULONG NotifyOpen(PFILE_OBJECT file, ULONG options = 0, UCHAR stackFlags = 0)
    {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CREATE;
        stack.Flags = stackFlags;
        stack.Parameters.Create.Options = options;
        stack.FileObject = file;
        UNICODE_STRING drive = Counted(drive_);
        return CreateNotify(&stack, fs_.Device(), &drive);
    }

    ULONG NotifyClose(PFILE_OBJECT file)
    {
        IO_STACK_LOCATION stack{};
        stack.MajorFunction = IRP_MJ_CLOSE;
        stack.FileObject = file;
        return CloseNotify(&stack);
    }

    // A file object that the fixture releases at the end of the test.
    PFILE_OBJECT File(const std::u16string& path, ULONG key, ULONG flags = 0)
    {
        PFILE_OBJECT file = fs_.Open(path, key, flags);
        files_.push_back(file);
        return file;
    }

    // The open-file record of a key, or null.
    OpenFileRecord* Record(ULONG key)
    {
        OpenFileBucket* bucket = BucketOfKey(TrackedFileDb, key);
        LockBucket(bucket);
        OpenFileRecord* record = FindOpenFile(bucket, key);
        UnlockBucket(bucket);
        return record;
    }

    FakeFileSystem fs_;
    std::u16string drive_ = u"C:";
    std::u16string pathText_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZynCache";
    UNICODE_STRING registryPath_ = Counted(pathText_);
    std::vector<PFILE_OBJECT> files_;
    LONGLONG baseline_ = 0;
};

}  // namespace tracking_test
