// Drives and volumes. Drive letters name directories of this machine through the volume table
// in the root's registry: key HKEY_LOCAL_MACHINE\HARDWARE\EmulatedMachine\Volumes\<letter>,
// values "Directory" (REG_SZ, the Linux directory) and "FileSystem" (REG_SZ, default "NTFS").
// Without any volume key, C: is / with NTFS.
#pragma once

#include <string>
#include <string_view>

#include "um/windows.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_FIXED = 3;

// Bit n set for each drive letter 'A' + n of the volume table.
DWORD GetLogicalDrives();
// DRIVE_FIXED for a drive of the volume table, DRIVE_NO_ROOT_DIR otherwise.
UINT GetDriveTypeW(LPCWSTR rootPathName);
// Volume information of a drive's root ("C:\"); only the file-system name is filled in
// (volume serial 0, maximum component length 255, flags 0).
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
// The full drive path of a name: "." and ".." resolved, a relative name taken from the current
// directory. Answers the characters written without the NUL, or the size needed with the NUL
// when the buffer is too small, or 0 on failure.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// The attributes of a file or directory, INVALID_FILE_ATTRIBUTES when it does not exist.
DWORD GetFileAttributesW(LPCWSTR fileName);

// The Linux path of a drive path ("C:\srv\vm1.img" -> "/srv/vm1.img"); other names unchanged.
std::u16string DriveToLinuxPath(std::u16string_view name);
// The drive path of an absolute Linux path, through the volume with the longest matching
// directory; empty when no volume holds it.
std::u16string LinuxToDrivePath(std::string_view path);
