// The I/O manager: requests (IRPs) and their stack locations, completion, devices and their
// stacks, names and symbolic links, file objects, shutdown notification, built requests and MDLs.
//
// A request carries one stack location per driver it passes through. The sender fills the *next*
// location (IoGetNextIrpStackLocation) and calls IofCallDriver, which makes that location the
// current one of the receiving device. A driver that finishes a request calls IofCompleteRequest;
// the I/O manager then walks the locations upward and runs each completion routine a driver set
// below its own location, in turn. A routine that answers STATUS_MORE_PROCESSING_REQUIRED stops
// the walk: the request is then its owner's again (to reuse with IoReuseIrp or free with
// IoFreeIrp). Completion may happen in any thread at up to DISPATCH_LEVEL, and may happen before
// IofCallDriver has returned to the sender.
//
// Requests built by IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest and
// IoBuildAsynchronousFsdRequest belong to the I/O manager: when their completion is not stopped,
// it copies buffered output back, frees the buffers and MDLs it made, copies the status block to
// the caller's, signals the caller's event and frees the request. Requests from IoAllocateIrp
// belong to whoever allocated them; a full completion leaves them alone.
//
// Device and file objects are counted references: IoGetAttachedDeviceReference and
// IoGetDeviceObjectPointer hand out references that ObDereferenceObject drops. An object deleted
// while referenced lives on until the last reference is dropped. Device and file objects that a
// test lays out by hand (type set, PlatformContext null) take requests, join stacks and take
// references too; they are simply not counted.
#pragma once

#include "km/event.h"
#include "km/iotypes.h"
#include "km/irql.h"
#include "km/mdl.h"
#include "km/physmem.h"
#include "km/pool.h"
#include "km/thread.h"

using CCHAR = CHAR;

// ---------------------------------------------------------------------------------------------
// Pool tags of the I/O manager's own allocations (tests count leaks and inject failures by them).
// ---------------------------------------------------------------------------------------------
inline constexpr ULONG ZYN_TAG_IO_IRP = PoolTag("Irp ");      // requests
inline constexpr ULONG ZYN_TAG_IO_MDL = PoolTag("Mdl ");      // MDLs from IoAllocateMdl
inline constexpr ULONG ZYN_TAG_IO_DEVICE = PoolTag("Devi");   // device objects and extensions
inline constexpr ULONG ZYN_TAG_IO_DRIVER = PoolTag("Driv");   // driver objects
inline constexpr ULONG ZYN_TAG_IO_FILE = PoolTag("File");     // file objects and their names
inline constexpr ULONG ZYN_TAG_IO_BUFFER = PoolTag("IoBu");   // system buffers of built requests
inline constexpr ULONG ZYN_TAG_IO_SHUTDOWN = PoolTag("IoSh"); // shutdown registrations
inline constexpr ULONG ZYN_TAG_IO_NAME = PoolTag("ObNm");     // device names and symbolic links

// ---------------------------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------------------------
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;

// Device-control codes: device type, function, method and access packed into 32 bits.
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;
// Packs a control code.
constexpr ULONG ZynCtlCode(ULONG deviceType, ULONG function, ULONG method, ULONG access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// The transfer method of a control code (its low two bits).
constexpr ULONG ZynCtlMethod(ULONG code) { return code & 3; }

// Disk control: the length of a disk (output GET_LENGTH_INFORMATION).
inline constexpr ULONG IOCTL_DISK_GET_LENGTH_INFO = ZynCtlCode(FILE_DEVICE_DISK, 0x17, METHOD_BUFFERED, FILE_READ_ACCESS);
struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;  // bytes
};

// Stack location Control bits (set by the I/O manager and IoSetCompletionRoutine).
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_ERROR_RETURNED = 0x02;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// Stack location Flags.
inline constexpr UCHAR SL_FORCE_ACCESS_CHECK = 0x01;
inline constexpr UCHAR SL_OPEN_PAGING_FILE = 0x02;         // IRP_MJ_CREATE
inline constexpr UCHAR SL_OPEN_TARGET_DIRECTORY = 0x04;    // IRP_MJ_CREATE
inline constexpr UCHAR SL_OVERRIDE_VERIFY_VOLUME = 0x02;   // read and write
inline constexpr UCHAR SL_WRITE_THROUGH = 0x04;            // read and write
inline constexpr UCHAR SL_FT_SEQUENTIAL_WRITE = 0x08;      // read and write

// IRP Flags.
inline constexpr ULONG IRP_NOCACHE = 0x00000001;
inline constexpr ULONG IRP_PAGING_IO = 0x00000002;
inline constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
inline constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
inline constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
inline constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
inline constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
inline constexpr ULONG IRP_SYNCHRONOUS_PAGING_IO = 0x00000040;
inline constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
inline constexpr ULONG IRP_READ_OPERATION = 0x00000100;
inline constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
inline constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;

// IRP AllocationFlags.
inline constexpr UCHAR IRP_QUOTA_CHARGED = 0x01;
inline constexpr UCHAR IRP_ALLOCATED_FIXED_SIZE = 0x04;
inline constexpr UCHAR IRP_BUILT_BY_IO_MANAGER = 0x80;  // freed by the I/O manager at completion

// File object Flags.
inline constexpr ULONG FO_FILE_OPEN = 0x00000001;
inline constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
inline constexpr ULONG FO_ALERTABLE_IO = 0x00000004;
inline constexpr ULONG FO_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FO_WRITE_THROUGH = 0x00000010;
inline constexpr ULONG FO_SEQUENTIAL_ONLY = 0x00000020;
inline constexpr ULONG FO_CACHE_SUPPORTED = 0x00000040;
inline constexpr ULONG FO_STREAM_FILE = 0x00000100;
inline constexpr ULONG FO_DIRECT_DEVICE_OPEN = 0x00000800;
inline constexpr ULONG FO_FILE_MODIFIED = 0x00001000;
inline constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;
inline constexpr ULONG FO_TEMPORARY_FILE = 0x00008000;
inline constexpr ULONG FO_DELETE_ON_CLOSE = 0x00010000;
inline constexpr ULONG FO_OPENED_CASE_SENSITIVE = 0x00020000;
inline constexpr ULONG FO_HANDLE_CREATED = 0x00040000;
inline constexpr ULONG FO_RANDOM_ACCESS = 0x00100000;

// Create options (low 24 bits of Parameters.Create.Options; the disposition is the high 8).
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;
inline constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
inline constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

// Device characteristics and flags beyond those of km/iotypes.h.
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
inline constexpr ULONG DO_SHUTDOWN_REGISTERED = 0x00000800;

inline constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;  // bug check: IofCallDriver ran out
inline constexpr ULONG INVALID_DRIVER_OBJECT_USE = 0xE1;    // bug check: a freed or foreign object

// ---------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;  // bytes transferred, or a request-specific value
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

enum FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileNameInformation = 9,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
};

// Reply of FileNameInformation: the path from the volume root.
struct FILE_NAME_INFORMATION {
    ULONG FileNameLength;  // bytes of FileName
    WCHAR FileName[1];
};

// The memory manager's handles on a file's sections.
struct SECTION_OBJECT_POINTERS {
    PVOID DataSectionObject;   // non-null while the file is mapped as data
    PVOID SharedCacheMap;
    PVOID ImageSectionObject;  // non-null while the file is mapped as an image
};
using PSECTION_OBJECT_POINTERS = SECTION_OBJECT_POINTERS*;

// An open of a file or a device.
struct FILE_OBJECT {
    CSHORT Type;  // IO_TYPE_FILE
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the device opened (the bottom of the stack it was opened on)
    PVOID Vpb;
    PVOID FsContext;   // the file system's stream context: one value for every open of a stream
    PVOID FsContext2;  // the file system's per-open context
    PSECTION_OBJECT_POINTERS SectionObjectPointer;  // the stream's sections, or null
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;               // FO_*
    UNICODE_STRING FileName;   // path on the device; the buffer belongs to the file object
    LARGE_INTEGER CurrentByteOffset;
    PVOID PlatformContext;     // the I/O manager's own bookkeeping
};

using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

// One driver's view of a request.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;    // SL_* of the request kind (SL_OPEN_PAGING_FILE, SL_WRITE_THROUGH, ...)
    UCHAR Control;  // SL_PENDING_RETURNED and the SL_INVOKE_ON_* bits of the completion routine
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;  // create options, disposition in the high byte
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
            PFILE_OBJECT FileObject;
        } SetFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;  // METHOD_NEITHER input
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;  // the device this location was sent to (set by IofCallDriver)
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;  // run when the request completes back past here
    PVOID Context;                             // its context
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// A request. Its stack locations follow it in memory.
struct IRP {
    CSHORT Type;  // IO_TYPE_IRP
    USHORT Size;  // bytes including the stack locations
    PMDL MdlAddress;  // the data buffer of a direct-I/O request (a chain for secondary MDLs)
    ULONG Flags;      // IRP_*
    union {
        IRP* MasterIrp;     // IRP_ASSOCIATED_IRP: the master request
        LONG IrpCount;      // a master request: its associated requests still open
        PVOID SystemBuffer; // IRP_BUFFERED_IO: the buffer input arrives in and output leaves from
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;       // the final status and information
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;        // during completion: the location below returned STATUS_PENDING
    CHAR StackCount;                // stack locations
    CHAR CurrentLocation;           // 1-based current location; StackCount + 1 before the first call
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CHAR ApcEnvironment;
    UCHAR AllocationFlags;          // IRP_QUOTA_CHARGED, IRP_BUILT_BY_IO_MANAGER, ...
    PIO_STATUS_BLOCK UserIosb;      // built requests: where the final status block is copied
    PKEVENT UserEvent;              // built requests: signalled at the end of completion
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;               // caller's buffer (output of buffered requests)
    ULONG UserBufferLength;         // built requests: bytes at UserBuffer
    struct {
        struct {
            PVOID DriverContext[4];  // for the driver that currently owns the request
            PETHREAD Thread;         // the thread the request is issued for, or null
            CHAR* AuxiliaryBuffer;
            LIST_ENTRY ListEntry;    // for the driver that currently owns the request
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

// Bytes a request with stackSize locations takes.
USHORT IoSizeOfIrp(CCHAR stackSize);
// Allocates a request with stackSize locations (nonpaged, tag ZYN_TAG_IO_IRP); null on failure.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Frees a request from IoAllocateIrp or a built request whose completion its owner stopped.
void IoFreeIrp(PIRP irp);
// Clears a request of packetSize bytes and makes it a fresh request with stackSize locations.
void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
// Makes a finished request fresh for another use, keeping its size and allocation flags; sets
// its status to status.
void IoReuseIrp(PIRP irp, NTSTATUS status);

// The location of the driver that owns the request now.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// The location the next lower driver will receive.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Moves to the next location down without calling a driver (an originator making its own location current).
inline void IoSetNextIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
// Hands the current location to the next driver unchanged: the next driver receives this location.
inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies the current location to the next one, without the completion routine and control bits.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// Sets the completion routine of the next location, run when the request completes with
// success, with an error, or cancelled, as asked.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Marks the current location pending: its driver returns STATUS_PENDING for the request.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Sends the request to device: the next location becomes the current one and the device's
// dispatch routine for its major function runs. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Same as IofCallDriver.
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IofCallDriver(deviceObject, irp); }
// Completes the request with the status already in IoStatus: runs the completion routines of the
// locations above the current one in turn, then finishes a built request. priorityBoost is
// ignored. Any IRQL up to DISPATCH_LEVEL; a second completion is a bug check.
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
// Same as IofCompleteRequest.
inline void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }

// Makes a request associated with irp (its master), with stackSize locations, the master's
// thread and IRP_ASSOCIATED_IRP. The caller sets the master's AssociatedIrp.IrpCount to the
// number of associated requests. When an associated request's completion runs to the end, it is
// freed with its MDLs and the master's count drops; the last one completes the master. Null on
// failure.
PIRP IoMakeAssociatedIrp(PIRP irp, CCHAR stackSize);

// Sets the request's cancel routine; answers the previous one.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
// Marks the request cancelled and runs its cancel routine if it has one; answers whether it had.
BOOLEAN IoCancelIrp(PIRP irp);

// A request to send device control code to device (IRP_MJ_INTERNAL_DEVICE_CONTROL when
// internal): buffers made as the code's method asks (METHOD_BUFFERED: one system buffer holding
// the input, from which the output is copied back). When it completes, *ioStatusBlock receives
// the status block and event (if any) is signalled. Null on failure.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
// A read, write, flush or shutdown request for device, with the buffer described as the device
// asks (an MDL for DO_DIRECT_IO, a system buffer for DO_BUFFERED_IO). ioStatusBlock may be
// null. A completion routine that stops completion takes over the request and its MDL. Null on
// failure.
PIRP IoBuildAsynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER startingOffset, PIO_STATUS_BLOCK ioStatusBlock);
// As IoBuildAsynchronousFsdRequest; event is signalled when the request has completed.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------

// Creates a device of driverObject with a zeroed extension of deviceExtensionSize bytes and, if
// deviceName is given, that name in the object namespace. The device starts with
// DO_DEVICE_INITIALIZING and a stack size of 1. PASSIVE_LEVEL.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// Removes the device's name and shutdown registration and unlinks it from its driver; it is
// freed once no reference to it remains. PASSIVE_LEVEL.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Attaches source on top of the stack that target belongs to; answers the device it was
// attached to (the former top), or null when that top is being deleted. source's StackSize
// becomes that device's StackSize + 1.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice);
// Detaches whatever device is attached on top of targetDevice.
void IoDetachDevice(PDEVICE_OBJECT targetDevice);
// The top of the stack device belongs to, without a reference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);
// The top of the stack device belongs to, referenced (drop with ObDereferenceObject).
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject);
// The device requests for an open file go to: the top of the stack of its device.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject);
// Opens the device named objectName (a device name or a symbolic link): sends IRP_MJ_CREATE to
// the top of its stack and answers the referenced file object of the open and that top device.
// Dropping the file object's reference closes the open. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject);

// Makes symbolicLinkName (\DosDevices\X, also known as \??\X) name deviceName. PASSIVE_LEVEL.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
// Removes a symbolic link. PASSIVE_LEVEL.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

// Asks that device receive IRP_MJ_SHUTDOWN when the system shuts down.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject);
// Withdraws the request; a device not registered is ignored.
void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject);

// Takes one more reference to a device or file object.
void ObReferenceObject(PVOID object);

// ---------------------------------------------------------------------------------------------
// MDLs
// ---------------------------------------------------------------------------------------------
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// Bytes of an MDL describing length bytes at base.
SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length);
// Fills an MDL header for length bytes at base (the frame array is left alone).
void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length);
// Allocates an MDL for length bytes at virtualAddress (tag ZYN_TAG_IO_MDL). With irp, the MDL
// becomes its MdlAddress, or is appended to its chain when secondary. Null on failure.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
// Frees an MDL from IoAllocateMdl or MmCreateMdl, unmapping what the I/O manager mapped for it.
void IoFreeMdl(PMDL mdl);
// Allocates (when mdl is null) and fills an MDL for length bytes at base; free with IoFreeMdl.
PMDL MmCreateMdl(PMDL mdl, PVOID base, SIZE_T length);
// Completes an MDL over nonpaged memory: frame numbers, MDL_SOURCE_IS_NONPAGED_POOL and its
// system address.
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Makes targetMdl describe length bytes of sourceMdl's buffer from virtualAddress (length 0: to
// the end of the source). targetMdl must have room for the frames; no data moves.
void IoBuildPartialMdl(PMDL sourceMdl, PMDL targetMdl, PVOID virtualAddress, ULONG length);
// Locks the pages of a virtual MDL (they are always resident here): sets MDL_PAGES_LOCKED.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
// Unlocks the pages of an MDL, unmapping it first if the I/O manager mapped it.
void MmUnlockPages(PMDL mdl);
// Maps the MDL's pages into system space: a virtual MDL answers its own address; an MDL of
// physical pages is mapped through the physical memory. Null when it cannot be mapped.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Undoes MmMapLockedPagesSpecifyCache.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// The MDL's system address, mapping it first if needed; null when it cannot be mapped.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// ---------------------------------------------------------------------------------------------
// Host services: what the host does as the kernel around the drivers. Not for driver code.
// ---------------------------------------------------------------------------------------------

// Creates a driver object named \Driver\<name> (every dispatch entry fails requests with
// STATUS_INVALID_DEVICE_REQUEST) and runs initialize on it with registryPath. On failure the
// object is freed and the status answered. PASSIVE_LEVEL.
NTSTATUS ZynIoLoadDriver(PCWSTR name, PDRIVER_INITIALIZE initialize, PUNICODE_STRING registryPath,
                         PDRIVER_OBJECT* driverObject);
// Creates a driver object as ZynIoLoadDriver does, without running an entry routine (for the
// host's own devices and for tests).
NTSTATUS ZynIoCreateDriver(PCWSTR name, PDRIVER_OBJECT* driverObject);
// Runs the driver's unload routine if it has one, then frees the driver object once its devices
// are gone (devices still present are deleted).
void ZynIoUnloadDriver(PDRIVER_OBJECT driverObject);
// Finds the device of a device name or symbolic link (\Device\X, \DosDevices\X, \??\X, \\.\X;
// case does not matter) and answers it referenced; null when there is none.
PDEVICE_OBJECT ZynIoReferenceDeviceByName(PCWSTR name);
// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification, last registered
// first, each waited for. Answers how many were sent. PASSIVE_LEVEL.
ULONG ZynIoShutdownSystem();
// Makes an unopened file object for deviceObject with a copy of fileName (may be null), one
// reference (drop with ObDereferenceObject). For file-system stand-ins and tests. Null on failure.
PFILE_OBJECT ZynIoCreateFileObject(PDEVICE_OBJECT deviceObject, PCUNICODE_STRING fileName);
// Drops a reference of a device or file object (ObDereferenceObject does this for them):
// answers false when object is neither.
bool ZynIoDereferenceObject(PVOID object);
// Sends a request from IoAllocateIrp (next location filled in) to device and waits until it has
// completed: its completion routine is set here and stops completion, so the request is the
// caller's again afterwards. Answers the final status; *information receives the information
// field when given. PASSIVE_LEVEL.
NTSTATUS ZynIoCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG_PTR* information);
// Devices alive (created and not yet freed), for leak checks.
LONG ZynIoLiveDevices();
