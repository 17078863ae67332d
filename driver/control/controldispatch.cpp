// The control handler: each control code checked and answered before any database call, so bad
// input never changes the driver's state.
#include "control/controldispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/zyncontrol.h"
#include "engine/blockcache.h"
#include "engine/engine.h"
#include "frame/events.h"
#include "frame/filterlink.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "tracking/trackeddb.h"

namespace {

constexpr ULONG kDeviceType = 0xD917;
constexpr ULONG kCacheStateMagic = 102;
constexpr ULONG kNameRecordHeader = 6;  // policy u32, length u16

ULONG FunctionOf(ULONG code) { return (code >> 2) & 0xFFF; }

// Every code of the driver is of its device type, with FILE_ANY_ACCESS and METHOD_BUFFERED: a
// code with other access or method bits is not one of them, whatever its function number.
BOOLEAN IsDriverCode(ULONG code) { return (code >> 16) == kDeviceType && (code & 0xC003) == 0 ? TRUE : FALSE; }

// A UTF-16 name at text, running to its NUL but never beyond maxBytes.
UNICODE_STRING NameToNul(const UCHAR* text, ULONG maxBytes)
{
    ULONG units = 0;
    ULONG limit = std::min<ULONG>(maxBytes / sizeof(WCHAR), 0x7FFF);
    while (units < limit) {
        WCHAR unit;
        std::memcpy(&unit, text + units * sizeof(WCHAR), sizeof(unit));
        if (unit == 0) {
            break;
        }
        ++units;
    }
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(const_cast<UCHAR*>(text));
    name.Length = static_cast<USHORT>(units * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return name;
}

// The NameRecord checks shared by stop and start-with-policy; answers STATUS_SUCCESS or the
// refusal, having reported its text.
NTSTATUS CheckNameRecord(const UCHAR* input, ULONG inputLength, BOOLEAN withPolicy, const char* prefix)
{
    char text[64];
    if (inputLength < 8) {
        std::snprintf(text, sizeof(text), "%s: User buffer too small", prefix);
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, text);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG policy;
    USHORT length;
    std::memcpy(&policy, input, sizeof(policy));
    std::memcpy(&length, input + 4, sizeof(length));
    if (withPolicy && !PolicyIsValid(policy)) {
        std::snprintf(text, sizeof(text), "%s: Invalid caching policy", prefix);
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, text);
        return STATUS_INVALID_PARAMETER;
    }
    // The length counts the name's bytes with its NUL. The stop request takes its name by that
    // length, so there a length that runs past the input (or cannot hold the NUL) is refused
    // too: the name is read only inside the input. The add request reads its name to its NUL
    // within the input and needs no more.
    BOOLEAN outsideInput = !withPolicy && (length < 2 || kNameRecordHeader + length > inputLength);
    if (length == 0 || static_cast<ULONG>(length) + 8 < inputLength || outsideInput) {
        std::snprintf(text, sizeof(text), "%s: Inconsistent user buffer", prefix);
        ReportVerbose(ZYN_MSG_SYSTEM_ERROR, 0, text);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StopTracking(const UCHAR* input, ULONG inputLength)
{
    NTSTATUS status = CheckNameRecord(input, inputLength, FALSE, "Cannot remove file");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT length;
    std::memcpy(&length, input + 4, sizeof(length));
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(const_cast<UCHAR*>(input + kNameRecordHeader));
    name.Length = static_cast<USHORT>(length - 2);
    name.MaximumLength = name.Length;
    return RemoveTrackedName(&name);
}

NTSTATUS StartTrackingWithPolicy(const UCHAR* input, ULONG inputLength)
{
    NTSTATUS status = CheckNameRecord(input, inputLength, TRUE, "Cannot Add File");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG policy;
    std::memcpy(&policy, input, sizeof(policy));
    UNICODE_STRING name = NameToNul(input + kNameRecordHeader, inputLength - kNameRecordHeader);
    return AddTrackedName(&name, static_cast<UCHAR>(policy)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CacheState(PVOID buffer, ULONG outputLength, PULONG_PTR information)
{
    if (outputLength < sizeof(CacheStateInfo)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    CacheStateInfo state{};
    state.Signature = kCacheStateMagic;
    state.EngineState = static_cast<std::uint32_t>(ReadNoFence(&ZynEngineState));
    state.FsFilterLinked = ZynFsFilterLinked;
    state.DiskFilterLinked = ZynDiskFilterLinked;
    std::memcpy(buffer, &state, sizeof(state));
    *information = sizeof(state);
    return STATUS_SUCCESS;
}

NTSTATUS Statistics(PVOID buffer, ULONG outputLength, PULONG_PTR information)
{
    BlockCache* cache = ZynBlockCache;
    if (cache != nullptr) {
        ZynStatistics.OutstandingIoIrps = static_cast<std::uint32_t>(ReadNoFence(&cache->OutstandingIoIrps));
        ZynStatistics.OutstandingFlushIrps = static_cast<std::uint32_t>(ReadNoFence(&cache->OutstandingFlushIrps));
    }
    ULONG bytes = std::min<ULONG>(outputLength, sizeof(ZynStatistics));
    std::memcpy(buffer, &ZynStatistics, bytes);
    *information = bytes;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AnswerControl(ULONG code, BOOLEAN internalFromKernel, PVOID buffer, ULONG inputLength, ULONG outputLength,
                       PULONG_PTR information)
{
    *information = 0;
    if (!IsDriverCode(code)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* input = static_cast<const UCHAR*>(buffer);
    switch (FunctionOf(code)) {
    case 1:
    case 2:
        if (!internalFromKernel) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return AcceptFilterLink(FunctionOf(code) == 1 ? FilterKind::Disk : FilterKind::FileSystem, buffer,
                                inputLength, buffer, outputLength, information);
    case 3:
        if (ReadNoFence(&ZynEngineState) == 2 && ZynBlockCache != nullptr) {
            UCHAR previous = EngineSuspend(ZynBlockCache);
            FlushAll(ZynBlockCache);
            EngineResume(ZynBlockCache, previous);
        }
        return STATUS_SUCCESS;
    case 11: {
        UNICODE_STRING name = NameToNul(input, inputLength);
        return AddTrackedName(&name, static_cast<UCHAR>(ZynParameters.PolicyKord)) ? STATUS_SUCCESS
                                                                                    : STATUS_UNSUCCESSFUL;
    }
    case 12:
        return StopTracking(input, inputLength);
    case 16: {
        ULONG length = outputLength;
        NTSTATUS status = ListTrackedNames(buffer, &length);
        *information = length;
        return status;
    }
    case 18: {
        if (inputLength < 4 || outputLength == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG skip;
        std::memcpy(&skip, input, sizeof(skip));
        ULONG length = outputLength;
        ListOpenFiles(skip, buffer, &length);
        *information = length;
        return STATUS_SUCCESS;
    }
    case 19:
        return CacheState(buffer, outputLength, information);
    case 20:
        return Statistics(buffer, outputLength, information);
    case 21: {
        ULONG bytes = std::min<ULONG>(outputLength, sizeof(ZynParameters));
        std::memcpy(buffer, &ZynParameters, bytes);
        *information = bytes;
        return STATUS_SUCCESS;
    }
    case 22:
        return StartTrackingWithPolicy(input, inputLength);
    case 23:
        ResetTrackedNames();
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS ControlDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UNREFERENCED_PARAMETER(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    BOOLEAN internalFromKernel =
        stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && irp->RequestorMode == KernelMode ? TRUE : FALSE;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The guarded region: a fault raised while the request is answered ends it with the status
    // raised and the bytes reached so far.
    NTSTATUS raised = KeCatchRaisedStatus([&] {
        status = AnswerControl(stack->Parameters.DeviceIoControl.IoControlCode, internalFromKernel,
                               irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                               stack->Parameters.DeviceIoControl.OutputBufferLength, &information);
    });
    if (!NT_SUCCESS(raised)) {
        status = raised;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
