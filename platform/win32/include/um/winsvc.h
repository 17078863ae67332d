// The service control manager. Services are keys under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> (values "Start", "Type",
// "DisplayName", "ImagePath"). A running service is a process started from ImagePath with
// ZYN_ROOT set to the root; it reports its state in <root>/run/<name>.state (ServiceStateFile),
// lines "state=N", "pid=N", "error=N" (the Win32 error of a failed start). Stopping a service
// sends its process SIGUSR1; a user-defined control (128..255) sends SIGUSR2 after writing the
// code to <root>/run/<name>.control.
#pragma once

#include <string>

#include "um/windows.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when the service is not installed.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Installs a service; ERROR_SERVICE_EXISTS (1073) when it is already there.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
BOOL DeleteService(SC_HANDLE service);
BOOL GetServiceDisplayNameW(SC_HANDLE manager, LPCWSTR serviceName, LPWSTR displayName, LPDWORD bufferSize);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Starts the service's process and waits (up to 30 s) until it reports running or ends.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);
// SERVICE_CONTROL_STOP waits (up to 30 s) until the process has ended.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// The state file a service process writes (see above).
std::string ServiceStateFile(const std::string& serviceName);
// For service processes: writes the state file atomically.
bool WriteServiceState(const std::string& serviceName, DWORD state, long pid, DWORD error);
