// The Win32 layer the user-mode programs and the client library are written against: handles,
// BOOL results with the thread's last error, device control over the driver host's control
// socket, and system services. Include this one header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "um/winerror.h"

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = unsigned int;
using LANGID = WORD;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using NTSTATUS_CODE = std::int32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// The thread's last error.
DWORD GetLastError();
void SetLastError(DWORD error);

// Opens a device (\\.\Name: the driver host's control socket for \DosDevices\Name) or a file
// (a drive path such as C:\srv\x.lst, or a Linux path). INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);

// Sends a device-control request and waits for the answer. The driver's NT status becomes the
// result and the last error as Windows translates it; bytesReturned receives the information
// field (also on a warning such as STATUS_BUFFER_OVERFLOW).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped);

// The Win32 error for an NT status, as the system translates it.
DWORD RtlNtStatusToDosError(NTSTATUS_CODE status);

// Milliseconds since the system started; wraps after 49.7 days.
DWORD GetTickCount();

// Language identifiers: the default follows LANG (ja_* is 0x0411 Japanese, else 0x0409 English).
LANGID GetUserDefaultLangID();
LANGID GetSystemDefaultLangID();
inline constexpr LANGID LANG_ID_ENGLISH_US = 0x0409;
inline constexpr LANGID LANG_ID_JAPANESE = 0x0411;
inline constexpr WORD PrimaryLangId(LANGID id) { return static_cast<WORD>(id & 0x3FF); }

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// The system's text for a Win32 error (FORMAT_MESSAGE_FROM_SYSTEM; language 0 or 1033), with
// its "\r\n" ending. With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is an LPWSTR* that receives a
// block to free with LocalFree. Answers the characters written without the NUL, or 0 with
// ERROR_MR_MID_NOT_FOUND for an unknown code.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);
void* LocalFree(void* memory);
