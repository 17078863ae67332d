// Shared fixture of the whole-driver tests: a fresh machine root of 2048 MB, the driver loaded
// through the I/O manager as the host loads it, its control device served on the root's socket,
// and stand-ins for the two filter drivers (\Device\ZynDf and \Device\ZynFsf) that link with the
// driver, report opens, answer file-name queries and record the control routine's calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/zyncontrol.h"
#include "controlserver.h"
#include "frame/driver.h"
#include "frame/filterlink.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "km/io.h"
#include "km/kernel.h"
#include "zyn/controlwire.h"
#include "zyn/eventlog.h"
#include "zyn/root.h"
#include "zyn/text.h"

namespace drivertest {

// One event of the log: code and insertion strings.
struct Event {
    std::uint32_t code;
    std::vector<std::string> strings;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& event)
{
    out << std::hex << "0x" << event.code << std::dec << " {";
    for (const std::string& s : event.strings) {
        out << '"' << s << "\" ";
    }
    return out << '}';
}

// The calls the disk filter's control routine received: (unlink, deliver) pairs.
inline std::mutex g_controlLock;
inline std::vector<std::pair<ULONG, ULONG>> g_diskControlCalls;
inline std::vector<std::pair<ULONG, ULONG>> g_fsControlCalls;

inline VOID DiskControlRoutine(ULONG unlink, ULONG deliver)
{
    std::lock_guard<std::mutex> guard(g_controlLock);
    g_diskControlCalls.emplace_back(unlink, deliver);
}

inline VOID FsControlRoutine(ULONG unlink, ULONG deliver)
{
    std::lock_guard<std::mutex> guard(g_controlLock);
    g_fsControlCalls.emplace_back(unlink, deliver);
}

// The tables the driver handed the stand-ins at its start-up.
inline DiskFilterLinkTable g_diskTable;
inline FsFilterLinkTable g_fsTable;
inline bool g_diskLinked = false;
inline bool g_fsLinked = false;

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS StandInCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// Both stand-ins take the link request; the file-system filter also answers the paging-file
// query (no paging files) and the file-name query of a file object (its FileName).
inline NTSTATUS StandInControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    FilterControlRoutineType routine = nullptr;
    if (code == IOCTL_ZYN_LINK_DISK_FILTER &&
        stack->Parameters.DeviceIoControl.InputBufferLength == sizeof(DiskFilterLinkTable)) {
        std::memcpy(&g_diskTable, buffer, sizeof(g_diskTable));
        g_diskLinked = true;
        routine = DiskControlRoutine;
    } else if (code == IOCTL_ZYN_LINK_FS_FILTER &&
               stack->Parameters.DeviceIoControl.InputBufferLength == sizeof(FsFilterLinkTable)) {
        std::memcpy(&g_fsTable, buffer, sizeof(g_fsTable));
        g_fsLinked = true;
        routine = FsControlRoutine;
    } else {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    std::memcpy(buffer, &routine, sizeof(routine));
    return Complete(irp, STATUS_SUCCESS, sizeof(routine));
}

inline NTSTATUS StandInQueryName(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (file == nullptr || file->FileName.Length == 0) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }
    auto* reply = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG bytes = file->FileName.Length;
    std::memcpy(reply, &bytes, sizeof(bytes));
    std::memcpy(reply + sizeof(bytes), file->FileName.Buffer, bytes);
    return Complete(irp, STATUS_SUCCESS, sizeof(bytes) + bytes);
}

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyndriver.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        savedMachine_ = ZynMachine();
        ZynMachineConfig machine = ZynMachine();
        machine.PhysicalMemoryMB = 2048;
        ZynMachineConfigure(machine);
        // The engine's 500 ms start and 50 ms suspends are skipped; short throttles run.
        ZynSetDelayObserver([](ULONG milliseconds, PVOID) { return milliseconds >= 50; }, nullptr);
        {
            std::lock_guard<std::mutex> guard(g_controlLock);
            g_diskControlCalls.clear();
            g_fsControlCalls.clear();
        }
        g_diskLinked = g_fsLinked = false;
        // A small cache (8 MB of 256 KB chunks, its block index small with it) keeps every load
        // short; the values are all legal, so they report nothing.
        SetDword("BlocksPerChunk", 512);
        SetDword("MinFreeChunks", 3);
        SetDword("MaxFreeChunks", 8);
        SetDword("MaxCacheSizeMB", 8);
        SetDword("InstalledMemoryMB", 2048);
    }

    void TearDown() override
    {
        server_.Stop();
        Unload();
        RemoveStandIns();
        ZynPoolClearFaults();
        ZynSetDelayObserver(nullptr, nullptr);
        ZynMachineConfigure(savedMachine_);
        zyn::SetRootPath("");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Makes \Device\ZynDf and \Device\ZynFsf, so that the driver links both at its start-up.
    void MakeStandIns()
    {
        ASSERT_EQ(ZynIoCreateDriver(u"ZynFilterStandIns", &standInDriver_), STATUS_SUCCESS);
        standInDriver_->MajorFunction[IRP_MJ_CREATE] = StandInCreateClose;
        standInDriver_->MajorFunction[IRP_MJ_CLOSE] = StandInCreateClose;
        standInDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = StandInControl;
        standInDriver_->MajorFunction[IRP_MJ_QUERY_INFORMATION] = StandInQueryName;
        for (auto [name, device] : {std::pair{u"\\Device\\ZynDf", &diskFilter_}, {u"\\Device\\ZynFsf", &fsFilter_}}) {
            UNICODE_STRING text;
            RtlInitUnicodeString(&text, name);
            ASSERT_EQ(IoCreateDevice(standInDriver_, 0, &text, FILE_DEVICE_UNKNOWN, 0, FALSE, device), STATUS_SUCCESS);
            (*device)->Flags |= DO_BUFFERED_IO;
            (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
        }
    }

    void RemoveStandIns()
    {
        if (standInDriver_ != nullptr) {
            ZynIoUnloadDriver(standInDriver_);  // deletes both devices
            standInDriver_ = nullptr;
            diskFilter_ = fsFilter_ = nullptr;
        }
    }

    // Loads the driver as the host does.
    NTSTATUS Load()
    {
        UNICODE_STRING registryPath;
        RtlInitUnicodeString(&registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZynCache");
        NTSTATUS status = ZynIoLoadDriver(u"ZynCache", DriverEntry, &registryPath, &driver_);
        if (!NT_SUCCESS(status)) {
            driver_ = nullptr;
        }
        return status;
    }

    void Unload()
    {
        if (driver_ != nullptr) {
            ZynIoUnloadDriver(driver_);
            driver_ = nullptr;
        }
    }

    // Serves the control device on the root's socket, as the host does.
    void Serve()
    {
        PDEVICE_OBJECT device = ZynIoReferenceDeviceByName(u"\\\\.\\ZynCache");
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(server_.Start("ZynCache", device), "");
        ObDereferenceObject(device);
    }

    void SetDword(const std::string& name, ULONG value)
    {
        std::u16string wide = zyn::Utf8ToUtf16(name);
        ASSERT_TRUE(NT_SUCCESS(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ZYN_PARAMETERS_KEY, wide.c_str(),
                                                     REG_DWORD, &value, sizeof(value))));
    }

    std::vector<Event> Events()
    {
        std::vector<zyn::EventRecord> records;
        EXPECT_EQ(zyn::EventLog::ForRoot().ReadAll(&records), "");
        std::vector<Event> events;
        for (const zyn::EventRecord& record : records) {
            events.push_back({record.code, record.strings});
        }
        return events;
    }

    std::vector<std::uint32_t> EventCodes()
    {
        std::vector<std::uint32_t> codes;
        for (const Event& event : Events()) {
            codes.push_back(event.code);
        }
        return codes;
    }

    std::string root_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT standInDriver_ = nullptr;
    PDEVICE_OBJECT diskFilter_ = nullptr;
    PDEVICE_OBJECT fsFilter_ = nullptr;
    zyn::ControlServer server_;
    ZynMachineConfig savedMachine_{};
};

// A raw frame client of the control socket: the bytes are laid out here, not by the wire
// library, so the frame format itself is under test.
struct Answer {
    std::int32_t status = 0;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> output;
};

inline void PutU32(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline std::uint32_t GetU32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Sends one request and reads its answer; false when the connection ended instead.
inline bool Exchange(int fd, std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength,
                     Answer* answer)
{
    std::vector<std::uint8_t> frame;
    PutU32(frame, 0x5A594E51);  // ZYNQ
    PutU32(frame, code);
    PutU32(frame, static_cast<std::uint32_t>(input.size()));
    PutU32(frame, outputLength);
    frame.insert(frame.end(), input.begin(), input.end());
    if (!zyn::WriteFull(fd, frame.data(), frame.size())) {
        return false;
    }
    std::uint8_t header[16];
    if (!zyn::ReadFull(fd, header, sizeof(header)) || GetU32(header) != 0x5A594E41) {
        return false;
    }
    answer->status = static_cast<std::int32_t>(GetU32(header + 4));
    answer->information = GetU32(header + 8);
    answer->output.resize(GetU32(header + 12));
    return answer->output.empty() || zyn::ReadFull(fd, answer->output.data(), answer->output.size());
}

// A NameRecord: policy, length field, then the name's UTF-16 units and its NUL, padded or cut
// to inputLength bytes (0: exactly length + 8, as the client library sends it).
inline std::vector<std::uint8_t> NameRecordBytes(std::uint32_t policy, std::uint16_t lengthField,
                                                 const std::u16string& name, std::size_t inputLength = 0)
{
    std::vector<std::uint8_t> bytes;
    PutU32(bytes, policy);
    bytes.push_back(static_cast<std::uint8_t>(lengthField));
    bytes.push_back(static_cast<std::uint8_t>(lengthField >> 8));
    for (char16_t unit : name) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.resize(inputLength != 0 ? inputLength : static_cast<std::size_t>(lengthField) + 8, 0);
    return bytes;
}

// A NUL-terminated UTF-16 name (input of the plain start-tracking request).
inline std::vector<std::uint8_t> NameBytes(const std::u16string& name)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : name) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The tracked-files buffer as (name, policy word) pairs.
inline std::vector<std::pair<std::u16string, std::uint16_t>> ParseTrackedNames(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::pair<std::u16string, std::uint16_t>> names;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        std::u16string name;
        while (at + 2 <= bytes.size() && (bytes[at] | bytes[at + 1] << 8) != 0) {
            name.push_back(static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8));
            at += 2;
        }
        if (name.empty() || at + 6 > bytes.size()) {
            break;  // the four closing zero bytes
        }
        std::uint16_t policy = static_cast<std::uint16_t>(bytes[at + 2] | bytes[at + 3] << 8);
        names.emplace_back(name, policy);
        at += 6;
    }
    return names;
}

}  // namespace drivertest
