// What the I/O manager's object sources (devices, files, drivers) share among themselves.
#pragma once

#include <string>

#include "io_private.h"

// The namespace's key for a name: ASCII letters upcased, and every symbolic-link spelling
// (\DosDevices\X, \GLOBAL??\X, \\.\X) turned into \??\X.
std::u16string IopCanonicalName(const char16_t* text, SIZE_T length);
// True when object is a live device object of this I/O manager.
bool IopIsDevice(PVOID object);
// Takes one more reference to a device.
void IopReferenceDevice(PDEVICE_OBJECT device);
// Drops a reference to a device, freeing a deleted device with the last one.
void IopDereferenceDevice(PDEVICE_OBJECT device);
// The device of a canonical device name or link, referenced; null when there is none.
PDEVICE_OBJECT IopReferenceDeviceByKey(std::u16string key);
