// Devices and their stacks, the object namespace (device names and symbolic links), object
// references and shutdown notification.
//
// Lock order: the namespace lock guards the name maps, the attachment links of every device,
// the driver's device lists and the shutdown queue. It is a host mutex, held only for short
// bookkeeping and never while a driver runs, so callers at DISPATCH_LEVEL may take it too.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "io_objects.h"

namespace {

inline constexpr ULONG kDeviceMagic = 0x44766544;  // "DevD"

// The I/O manager's record of a device, behind DEVICE_OBJECT::PlatformContext.
struct DeviceBook {
    ULONG Magic;
    // Creation sets this to 1, and IoDeleteDevice later drops that reference. When
    // DereferenceDevice takes the count to zero, FreeDevice frees the whole block, record
    // included.
    std::atomic<LONG> References;  // object references; the device's own until IoDeleteDevice
    bool Deleted;                  // IoDeleteDevice ran (namespace lock)
    PDEVICE_OBJECT AttachedTo;     // the device below this one in its stack (namespace lock)
    std::u16string NameKey;        // canonical name in the namespace, empty when unnamed
};

// Each registration gets its own pool allocation, so a device registered twice has two entries.
// RemoveShutdownEntriesLocked removes all of them.
struct ShutdownEntry {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Device;
};

// Process-wide state shared by every function in this file. The maps and the queue are touched
// only under Lock. LiveDevices is atomic and is read without it.
struct Namespace {
    std::mutex Lock;
    std::map<std::u16string, PDEVICE_OBJECT> Devices;  // canonical device name -> device
    std::map<std::u16string, std::u16string> Links;    // canonical link name -> canonical target
    LIST_ENTRY ShutdownQueue;                          // ShutdownEntry, last registered first
    // Goes up once a device is created and down in FreeDevice. So it counts device blocks not yet
    // freed, including deleted devices that something still references.
    std::atomic<LONG> LiveDevices{0};
    Namespace() { InitializeListHead(&ShutdownQueue); }
};

Namespace& Names()
{
    // A function-local static, so it is built on first use, and C++ makes that first construction
    // thread-safe.
    static Namespace names;
    return names;
}

// The record of one of our devices; null for a device object a test laid out by hand, which is
// not counted and never freed here.
DeviceBook* BookOf(PDEVICE_OBJECT device)
{
    auto* book = static_cast<DeviceBook*>(device->PlatformContext);
    // The magic check lets a hand-built device whose PlatformContext points elsewhere be told
    // apart from one IoCreateDevice made.
    return book != nullptr && book->Magic == kDeviceMagic ? book : nullptr;
}

void SetAttachedTo(PDEVICE_OBJECT device, PDEVICE_OBJECT below)
{
    if (DeviceBook* book = BookOf(device); book != nullptr) {
        book->AttachedTo = below;
    }
}

// Rounds up to a multiple of 16. For example, 200 gives 208, and 208 stays 208.
SIZE_T Align16(SIZE_T bytes) { return (bytes + 15) & ~SIZE_T{15}; }

// Only for devices that BookOf recognises. The record was placement-constructed in the device's
// own block, so its destructor runs explicitly before the block is freed; that releases NameKey's
// string storage.
void FreeDevice(PDEVICE_OBJECT device)
{
    BookOf(device)->~DeviceBook();
    device->Type = 0;
    ExFreePoolWithTag(device, ZYN_TAG_IO_DEVICE);
    Names().LiveDevices.fetch_sub(1);
}

void DereferenceDevice(PDEVICE_OBJECT device)
{
    DeviceBook* book = BookOf(device);
    // fetch_sub returns the value before the decrement, so 1 means this was the last reference.
    // Hand-built devices have no record and are left alone.
    if (book != nullptr && book->References.fetch_sub(1) == 1) {
        FreeDevice(device);
    }
}

// The top of the stack, namespace lock held.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device)
{
    // Follows AttachedDevice upward. With A below B below C, starting at A or B gives C; a device
    // with nothing above it gives itself.
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

void RemoveShutdownEntriesLocked(PDEVICE_OBJECT device)
{
    Namespace& names = Names();
    PLIST_ENTRY entry = names.ShutdownQueue.Flink;
    while (entry != &names.ShutdownQueue) {
        // The next link is read first because the current entry is freed below.
        PLIST_ENTRY next = entry->Flink;
        ShutdownEntry* shutdown = CONTAINING_RECORD(entry, ShutdownEntry, Link);
        if (shutdown->Device == device) {
            RemoveEntryList(entry);
            ExFreePoolWithTag(shutdown, ZYN_TAG_IO_SHUTDOWN);
        }
        entry = next;
    }
    // The flag is cleared even if no entry was found.
    device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

}  // namespace

std::u16string IopCanonicalName(const char16_t* text, SIZE_T length)
{
    std::u16string name(text, length);
    for (char16_t& c : name) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    static const std::u16string kLinkPrefixes[] = {u"\\DOSDEVICES\\", u"\\GLOBAL??\\", u"\\\\.\\"};
    for (const std::u16string& prefix : kLinkPrefixes) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            return u"\\??\\" + name.substr(prefix.size());
        }
    }
    return name;
}

bool IopIsDevice(PVOID object)
{
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    // Both the type field and the record's magic must match, so hand-built devices fail this
    // check.
    return device != nullptr && device->Type == IO_TYPE_DEVICE && BookOf(device) != nullptr;
}

void IopReferenceDevice(PDEVICE_OBJECT device)
{
    if (DeviceBook* book = BookOf(device); book != nullptr) {
        book->References.fetch_add(1);
    }
}

void IopDereferenceDevice(PDEVICE_OBJECT device) { DereferenceDevice(device); }

// Takes the key by value because it is rewritten while link names are followed. After at most
// eight hops, whatever key has been reached is looked up as a device name. A device still in
// Devices has not been through IoDeleteDevice, which erases it under this same lock, so its
// creation reference still stands when the new reference is added here.
PDEVICE_OBJECT IopReferenceDeviceByKey(std::u16string key)
{
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    for (int hops = 0; hops < 8; ++hops) {
        auto link = names.Links.find(key);
        if (link == names.Links.end()) {
            break;
        }
        key = link->second;
    }
    auto found = names.Devices.find(key);
    if (found == names.Devices.end()) {
        return nullptr;
    }
    IopReferenceDevice(found->second);
    return found->second;
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject)
{
    *deviceObject = nullptr;
    std::u16string key;
    if (deviceName != nullptr && deviceName->Length != 0) {
        // Length counts bytes, so it is halved to get UTF-16 characters. A null or empty name
        // leaves the device unnamed and out of the map.
        key = IopCanonicalName(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
        // A name must start with a backslash once it is canonical, so a bare name such as Foo is
        // rejected before anything is allocated.
        if (key[0] != u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    // One block holds the device, then the record, then the extension, each at a 16-byte boundary.
    // For example, a 200-byte device object would put the record at 208.
    const SIZE_T bookOffset = Align16(sizeof(DEVICE_OBJECT));
    const SIZE_T extensionOffset = Align16(bookOffset + sizeof(DeviceBook));
    const SIZE_T bytes = extensionOffset + deviceExtensionSize;
    auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, bytes, ZYN_TAG_IO_DEVICE));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves every field not set below at zero or null, including AttachedDevice and
    // NextDevice.
    std::memset(block, 0, bytes);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    auto* book = new (block + bookOffset) DeviceBook{kDeviceMagic, {1}, false, nullptr, key};
    device->Type = IO_TYPE_DEVICE;
    // Size is a USHORT, so a larger block is recorded as 0xFFFF.
    device->Size = static_cast<USHORT>(std::min<SIZE_T>(bytes, 0xFFFF));
    device->DriverObject = driverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = deviceCharacteristics;
    device->DeviceExtension = deviceExtensionSize != 0 ? block + extensionOffset : nullptr;
    device->DeviceType = deviceType;
    // 1 is the value for a device alone; attaching it to a stack raises it.
    device->StackSize = 1;
    device->SectorSize = deviceType == FILE_DEVICE_DISK ? 512 : 0;
    device->PlatformContext = book;

    Namespace& names = Names();
    {
        std::lock_guard<std::mutex> guard(names.Lock);
        // On a name collision the block is released before it is linked into the driver or
        // counted, so LiveDevices is unchanged.
        if (!key.empty() && !names.Devices.emplace(key, device).second) {
            book->~DeviceBook();
            ExFreePoolWithTag(block, ZYN_TAG_IO_DEVICE);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // The new device goes on the head of the driver's device list.
        device->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = device;
    }
    names.LiveDevices.fetch_add(1);
    *deviceObject = device;
    return STATUS_SUCCESS;
}

// Bugchecks for an object that is not our device, and for a second delete. Under the lock it
// removes the name, the shutdown entries, the stack links in both directions and the driver-list
// entry. Memory goes only when the last reference drops.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    if (!IopIsDevice(deviceObject)) {
        KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(deviceObject), 0, 0, 4);
    }
    DeviceBook* book = BookOf(deviceObject);
    Namespace& names = Names();
    {
        std::lock_guard<std::mutex> guard(names.Lock);
        if (book->Deleted) {
            KeBugCheckEx(INVALID_DRIVER_OBJECT_USE, reinterpret_cast<ULONG_PTR>(deviceObject), 0, 0, 5);
        }
        book->Deleted = true;
        if (!book->NameKey.empty()) {
            names.Devices.erase(book->NameKey);
        }
        RemoveShutdownEntriesLocked(deviceObject);
        // A device deleted while still in a stack leaves it, so no stack keeps a link to it.
        if (book->AttachedTo != nullptr && book->AttachedTo->AttachedDevice == deviceObject) {
            book->AttachedTo->AttachedDevice = nullptr;
        }
        book->AttachedTo = nullptr;
        if (deviceObject->AttachedDevice != nullptr) {
            // The device above loses its link down and becomes the bottom of its own stack.
            SetAttachedTo(deviceObject->AttachedDevice, nullptr);
            deviceObject->AttachedDevice = nullptr;
        }
        // Walking with a pointer to the link lets the same code unlink the head or any later
        // device.
        PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != deviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link == deviceObject) {
            *link = deviceObject->NextDevice;
        }
        deviceObject->NextDevice = nullptr;
    }
    // This drops the creation reference outside the lock. The block is freed here when nothing
    // else holds a reference.
    DereferenceDevice(deviceObject);
}

// Attaches source above the current top of target's stack, not above target itself. Returns that
// top, or null if the top has been deleted. For example, a top with StackSize 2 gives source 3.
// Alignment takes the larger of the two values, and SectorSize is inherited only when source has
// none.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice)
{
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    PDEVICE_OBJECT top = TopOfStackLocked(targetDevice);
    if (BookOf(top) != nullptr && BookOf(top)->Deleted) {
        return nullptr;
    }
    top->AttachedDevice = sourceDevice;
    SetAttachedTo(sourceDevice, top);
    sourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    sourceDevice->AlignmentRequirement = std::max(sourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    if (sourceDevice->SectorSize == 0) {
        sourceDevice->SectorSize = top->SectorSize;
    }
    return top;
}

// Cuts only the link from target to the device directly above it, and clears that device's record
// of what it sat on.
void IoDetachDevice(PDEVICE_OBJECT targetDevice)
{
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    PDEVICE_OBJECT attached = targetDevice->AttachedDevice;
    if (attached != nullptr) {
        SetAttachedTo(attached, nullptr);
        targetDevice->AttachedDevice = nullptr;
    }
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(Names().Lock);
    // No reference is taken, so the result can be deleted once the lock is released.
    // IoGetAttachedDeviceReference takes one before letting go.
    return TopOfStackLocked(deviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(Names().Lock);
    PDEVICE_OBJECT top = TopOfStackLocked(deviceObject);
    IopReferenceDevice(top);
    return top;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName)
{
    if (symbolicLinkName == nullptr || deviceName == nullptr || symbolicLinkName->Length == 0 ||
        deviceName->Length == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Both names are canonicalised. The target does not need to exist now, because it is resolved
    // only at lookup time.
    std::u16string link = IopCanonicalName(symbolicLinkName->Buffer, symbolicLinkName->Length / sizeof(WCHAR));
    std::u16string target = IopCanonicalName(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    // A link name that is already a device name, or already a link, is a collision.
    if (names.Devices.count(link) != 0 || !names.Links.emplace(link, target).second) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName)
{
    if (symbolicLinkName == nullptr || symbolicLinkName->Length == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string link = IopCanonicalName(symbolicLinkName->Buffer, symbolicLinkName->Length / sizeof(WCHAR));
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    return names.Links.erase(link) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT ZynIoReferenceDeviceByName(PCWSTR name)
{
    if (name == nullptr) {
        return nullptr;
    }
    // The name must be NUL-terminated, because its length is found by scanning.
    return IopReferenceDeviceByKey(IopCanonicalName(name, std::char_traits<char16_t>::length(name)));
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject)
{
    // Allocated before taking the lock, so pool work stays out of the locked section.
    auto* entry = static_cast<ShutdownEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ShutdownEntry), ZYN_TAG_IO_SHUTDOWN));
    if (entry == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Device = deviceObject;
    Namespace& names = Names();
    std::lock_guard<std::mutex> guard(names.Lock);
    // Inserting at the head makes shutdown run in reverse order of registration.
    InsertHeadList(&names.ShutdownQueue, &entry->Link);
    deviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject)
{
    std::lock_guard<std::mutex> guard(Names().Lock);
    RemoveShutdownEntriesLocked(deviceObject);
}

// Pops one entry at a time under the lock, references the top of that device's stack, then
// releases the lock before calling the driver. So a driver may register or unregister during
// shutdown, and entries added meanwhile are also served. The request goes to the stack's top, not
// to the registered device. Returns how many requests were built and sent.
ULONG ZynIoShutdownSystem()
{
    Namespace& names = Names();
    ULONG sent = 0;
    for (;;) {
        PDEVICE_OBJECT device = nullptr;
        PDEVICE_OBJECT top = nullptr;
        {
            std::lock_guard<std::mutex> guard(names.Lock);
            if (IsListEmpty(&names.ShutdownQueue)) {
                break;
            }
            ShutdownEntry* entry = CONTAINING_RECORD(RemoveHeadList(&names.ShutdownQueue), ShutdownEntry, Link);
            device = entry->Device;
            ExFreePoolWithTag(entry, ZYN_TAG_IO_SHUTDOWN);
            top = TopOfStackLocked(device);
            IopReferenceDevice(top);
        }
        KEVENT done;
        IO_STATUS_BLOCK status{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, top, nullptr, 0, nullptr, &done, &status);
        if (irp != nullptr) {
            // The request signals its event at the end of completion, pending or not.
            IofCallDriver(top, irp);
            // Waiting is unconditional, because completion signals the event whether or not the
            // driver returned pending.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            ++sent;
        }
        // Drops the reference taken under the lock, whether or not a request was built.
        DereferenceDevice(top);
    }
    return sent;
}

LONG ZynIoLiveDevices() { return Names().LiveDevices.load(); }
