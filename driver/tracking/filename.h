// Reading the name of an opened file from the file system below.
#pragma once

#include "km/kernel.h"
#include "km/io.h"

// Bytes of the name query buffer, and the longest name it yields.
inline constexpr ULONG NameQueryBytes = 524;
inline constexpr USHORT NameQueryMaxLength = 522;

// Asks device for the name of fileObject and builds the drive form of it in *name (C:\dir\file,
// or ?:\dir\file without a drive name), in a "kzNF" block. FALSE, with *name empty, when the
// name cannot be had. PASSIVE_LEVEL or APC_LEVEL: it waits for the answer.
BOOLEAN QueryFileName(PFILE_OBJECT fileObject, PDEVICE_OBJECT device, PCUNICODE_STRING driveName,
                      PUNICODE_STRING name);

// Frees a name built by QueryFileName; an empty name is left alone.
VOID FreeQueriedName(PUNICODE_STRING name);
