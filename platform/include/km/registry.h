// The registry, kernel side: absolute-path queries and writes of values under
// \Registry\Machine\..., backed by the machine root's registry store.
#pragma once

#include "km/ntstatus.h"

inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;

inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context, PVOID entryContext);

// One entry of a query table; the table ends with an entry whose QueryRoutine is null and whose
// Name is null. Only direct queries are served: Flags must hold RTL_QUERY_REGISTRY_DIRECT, and
// EntryContext receives the value (a ULONG for REG_DWORD). When the value is absent, or is of
// another type than DefaultType, the default (DefaultType, DefaultData, DefaultLength) is stored
// instead; with DefaultType REG_NONE the query fails with STATUS_OBJECT_NAME_NOT_FOUND.
struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// path: an absolute path such as \Registry\Machine\Software\Vantrel Software\ZYN.
// Answers STATUS_OBJECT_NAME_NOT_FOUND when the key is absent and an entry has no default.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID environment);

// Writes one value, creating the key when it is absent.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength);
