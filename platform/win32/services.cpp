// The service control manager over the root's registry and the services' state files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "um/winsvc.h"
#include "zyn/registry.h"
#include "zyn/root.h"
#include "zyn/text.h"

// The caller's environment, copied into each started service's environment.
extern char** environ;

// One type serves both manager and service handles. Manager tells them apart, and Check demands
// the kind each function expects. Magic is zeroed by CloseServiceHandle.
struct SC_HANDLE__ {
    std::uint32_t Magic;
    bool Manager;
    std::string Name;  // the service's name; empty for the manager
};

namespace {

constexpr std::uint32_t kServiceMagic = 0x53455256;  // "SERV"
// Ends in a backslash, so a service name is appended directly to form its key path.
constexpr const char* kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// Bounds both the start wait and the stop wait, which poll every 20 ms.
constexpr auto kWaitLimit = std::chrono::seconds(30);

// The defaults describe a missing or empty state file: stopped, pid 0, error 0.
struct ServiceState {
    DWORD State = SERVICE_STOPPED;
    long Pid = 0;
    DWORD Error = 0;
};

SC_HANDLE Check(SC_HANDLE handle, bool manager)
{
    if (handle == nullptr || handle->Magic != kServiceMagic || handle->Manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return handle;
}

// A pid of 0 or less counts as dead. When waitpid answers pid, the child has ended and is now
// reaped. For a process that is not our child, waitpid fails, and kill with signal 0 decides.
// EPERM means the process exists but may not be signalled.
bool ProcessAlive(long pid)
{
    if (pid <= 0) {
        return false;
    }
    // Reap our own children so that an ended host does not linger as a zombie.
    int status;
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Lines not matching a key are ignored, and a later line of the same key overrides an earlier one.
// Each value is parsed as unsigned long and then narrowed.
ServiceState ReadState(const std::string& name)
{
    ServiceState state;
    std::ifstream file(ServiceStateFile(name));
    std::string line;
    while (std::getline(file, line)) {
        unsigned long value = 0;
        if (std::sscanf(line.c_str(), "state=%lu", &value) == 1) {
            state.State = static_cast<DWORD>(value);
        } else if (std::sscanf(line.c_str(), "pid=%lu", &value) == 1) {
            state.Pid = static_cast<long>(value);
        } else if (std::sscanf(line.c_str(), "error=%lu", &value) == 1) {
            state.Error = static_cast<DWORD>(value);
        }
    }
    // A process that is gone is stopped, whatever it last wrote.
    if (state.State != SERVICE_STOPPED && !ProcessAlive(state.Pid)) {
        // For example, a file with state=4 and pid=1234 whose process is gone reads as stopped.
        // Error is kept, so the exit code still shows.
        state.State = SERVICE_STOPPED;
    }
    return state;
}

// A service counts as installed exactly when its registry key exists. KeyNotFound maps to
// ERROR_SERVICE_DOES_NOT_EXIST; any other store failure maps to ERROR_GEN_FAILURE.
bool ReadService(const std::string& name, zyn::RegKey* key)
{
    zyn::RegResult result = zyn::RegistryStore::ForRoot().ReadKey(kServicesKey + name, key);
    if (!result.ok()) {
        SetLastError(result.status == zyn::RegStatus::KeyNotFound ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

// Null with ERROR_NOT_ENOUGH_MEMORY when allocation fails. The caller frees the handle with
// CloseServiceHandle.
SC_HANDLE NewHandle(bool manager, std::string name)
{
    auto* handle = new (std::nothrow) SC_HANDLE__{kServiceMagic, manager, std::move(name)};
    if (handle == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// Splits an image path into arguments at spaces; double quotes group.
std::vector<std::string> SplitCommand(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    // Quotes toggle grouping and are dropped, and there are no escapes. For example, "/opt/my
    // app/svc" -v gives two words: /opt/my app/svc and -v. An empty pair of quotes yields an empty
    // word, while runs of spaces yield none.
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) {
                words.push_back(word);
            }
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) {
        words.push_back(word);
    }
    return words;
}

template <class Done>
bool WaitFor(Done done)
{
    // After the deadline, done is checked once more, so a condition reached during the last sleep
    // still counts.
    auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < limit) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

// For example, service "svc" maps to RootFile("run/svc.state").
std::string ServiceStateFile(const std::string& serviceName) { return zyn::RootFile("run/" + serviceName + ".state"); }

bool WriteServiceState(const std::string& serviceName, DWORD state, long pid, DWORD error)
{
    std::string path = ServiceStateFile(serviceName);
    // Writing to a name unique to this pid and then renaming it means readers see either the old
    // file or the whole new one.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << "state=" << state << "\npid=" << pid << "\nerror=" << error << "\n";
        if (!file) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess)
{
    (void)databaseName;
    (void)desiredAccess;
    // Only the local machine, given as null or empty, is accepted; any other name is refused.
    if (machineName != nullptr && machineName[0] != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewHandle(true, "");
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    (void)desiredAccess;
    if (Check(manager, true) == nullptr) {
        return nullptr;
    }
    if (serviceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The key is checked here, but later calls re-read it, so a service deleted afterwards fails
    // those calls.
    std::string name = zyn::Utf16ToUtf8(serviceName);
    zyn::RegKey key;
    if (!ReadService(name, &key)) {
        return nullptr;
    }
    return NewHandle(false, name);
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    if (handle == nullptr || handle->Magic != kServiceMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    handle->Magic = 0;
    delete handle;
    return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password)
{
    (void)desiredAccess;
    (void)loadOrderGroup;
    (void)tagId;
    (void)dependencies;
    (void)serviceStartName;
    (void)password;
    if (Check(manager, true) == nullptr) {
        return nullptr;
    }
    if (serviceName == nullptr || binaryPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = zyn::Utf16ToUtf8(serviceName);
    std::string path = kServicesKey + name;
    // Within one Update, an existing key aborts with status InvalidPath, which is mapped below to
    // ERROR_SERVICE_EXISTS. Otherwise five values are written together. DisplayName defaults to
    // the service name.
    zyn::RegResult result = zyn::RegistryStore::ForRoot().Update([&](zyn::RegistryTree& tree) {
        if (tree.FindKey(path) != nullptr) {
            return zyn::RegResult{zyn::RegStatus::InvalidPath, "exists"};
        }
        tree.SetValue(path, zyn::RegValue::Dword("Type", serviceType));
        tree.SetValue(path, zyn::RegValue::Dword("Start", startType));
        tree.SetValue(path, zyn::RegValue::Dword("ErrorControl", errorControl));
        tree.SetValue(path, zyn::RegValue::String("ImagePath", zyn::Utf16ToUtf8(binaryPathName)));
        tree.SetValue(path, zyn::RegValue::String("DisplayName",
                                                  displayName != nullptr ? zyn::Utf16ToUtf8(displayName) : name));
        return zyn::RegResult{};
    });
    if (!result.ok()) {
        SetLastError(result.status == zyn::RegStatus::InvalidPath ? ERROR_SERVICE_EXISTS : ERROR_GEN_FAILURE);
        return nullptr;
    }
    return NewHandle(false, name);
}

BOOL DeleteService(SC_HANDLE service)
{
    if (Check(service, false) == nullptr) {
        return FALSE;
    }
    // Only the registry key is removed; a running process and its state file are left as they are.
    // Any store failure reports ERROR_SERVICE_DOES_NOT_EXIST.
    zyn::RegResult result = zyn::RegistryStore::ForRoot().DeleteKey(kServicesKey + service->Name);
    if (!result.ok()) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

BOOL GetServiceDisplayNameW(SC_HANDLE manager, LPCWSTR serviceName, LPWSTR displayName, LPDWORD bufferSize)
{
    if (Check(manager, true) == nullptr) {
        return FALSE;
    }
    if (serviceName == nullptr || bufferSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    zyn::RegKey key;
    if (!ReadService(zyn::Utf16ToUtf8(serviceName), &key)) {
        return FALSE;
    }
    const zyn::RegValue* value = key.Find("DisplayName");
    // A missing DisplayName, or one that is not a string, gives an empty name.
    std::u16string text = zyn::Utf8ToUtf16(value != nullptr ? value->AsString().value_or("") : "");
    // *bufferSize counts characters. A null or short buffer receives the needed length without the
    // NUL. For example, "Disk" needs 5 and reports 4.
    if (displayName == nullptr || text.size() + 1 > *bufferSize) {
        *bufferSize = static_cast<DWORD>(text.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(displayName, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *bufferSize = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    if (Check(service, false) == nullptr) {
        return FALSE;
    }
    zyn::RegKey key;
    if (!ReadService(service->Name, &key)) {
        return FALSE;
    }
    ServiceState state = ReadState(service->Name);
    std::memset(status, 0, sizeof(*status));
    const zyn::RegValue* type = key.Find("Type");
    // The type falls back to SERVICE_KERNEL_DRIVER when Type is absent or not a DWORD.
    status->dwServiceType = type != nullptr ? type->AsDword().value_or(SERVICE_KERNEL_DRIVER) : SERVICE_KERNEL_DRIVER;
    status->dwCurrentState = state.State;
    // A control is accepted only while running. The exit code is reported only once the service is
    // stopped.
    status->dwControlsAccepted = state.State == SERVICE_RUNNING ? 1 : 0;
    status->dwWin32ExitCode = state.State == SERVICE_STOPPED ? state.Error : 0;
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args)
{
    if (Check(service, false) == nullptr) {
        return FALSE;
    }
    zyn::RegKey key;
    if (!ReadService(service->Name, &key)) {
        return FALSE;
    }
    const zyn::RegValue* start = key.Find("Start");
    // Only a Start value equal to SERVICE_DISABLED blocks the start; a missing or non-DWORD value
    // does not.
    if (start != nullptr && start->AsDword() == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    // ReadState treats a dead pid as stopped, so a stale state file does not block a restart.
    if (ReadState(service->Name).State != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    const zyn::RegValue* image = key.Find("ImagePath");
    std::vector<std::string> words = SplitCommand(image != nullptr ? image->AsString().value_or("") : "");
    if (words.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Caller arguments follow the words split from ImagePath.
    for (DWORD i = 0; i < numArgs; ++i) {
        words.push_back(zyn::Utf16ToUtf8(args[i]));
    }
    zyn::EnsureRoot();
    // The old state file is removed, so the wait below sees only what the new process writes.
    std::remove(ServiceStateFile(service->Name).c_str());

    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // ZYN_ROOT comes first and is set to this process's root. Any inherited ZYN_ROOT is dropped,
    // so the child gets exactly one.
    std::vector<std::string> environment{"ZYN_ROOT=" + zyn::RootPath()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "ZYN_ROOT=", 9) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::string log = zyn::RootFile("run/" + service->Name + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, stdout appends to run/<name>.log, and stderr is duplicated from stdout.
    // SETSID starts the child in its own session.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // argv[0] is used as a path, with no PATH search.
    int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // ENOENT maps to ERROR_FILE_NOT_FOUND; every other spawn error maps to
        // ERROR_ACCESS_DENIED.
        SetLastError(spawned == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }

    DWORD error = 0;
    // If the child exits before reporting running, its recorded error becomes the result. For
    // example, a child that writes error=2 and exits makes StartServiceW fail with 2; an exit with
    // no error recorded gives ERROR_GEN_FAILURE.
    bool running = WaitFor([&] {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ServiceState state = ReadState(service->Name);
            error = state.Error != 0 ? state.Error : ERROR_GEN_FAILURE;
            return true;
        }
        return ReadState(service->Name).State == SERVICE_RUNNING;
    });
    // error is tested first, because an early exit also ends the wait with true.
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (!running) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    if (Check(service, false) == nullptr) {
        return FALSE;
    }
    zyn::RegKey key;
    if (!ReadService(service->Name, &key)) {
        return FALSE;
    }
    ServiceState state = ReadState(service->Name);
    BOOL result = TRUE;
    // Interrogate sends nothing. Every other control requires a running service: a stopped one
    // gets ERROR_SERVICE_NOT_ACTIVE, a pending one ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
    if (control == SERVICE_CONTROL_INTERROGATE) {
        // nothing to send: the state file is current
    } else if (state.State != SERVICE_RUNNING) {
        SetLastError(state.State == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        result = FALSE;
    } else if (control == SERVICE_CONTROL_STOP) {
        // After SIGUSR1, the wait lasts until ReadState reports stopped, either from the file or
        // because the pid is gone.
        kill(static_cast<pid_t>(state.Pid), SIGUSR1);
        if (!WaitFor([&] { return ReadState(service->Name).State == SERVICE_STOPPED; })) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            result = FALSE;
        }
    } else if (control >= 128 && control <= 255) {
        // The code is written before SIGUSR2 is sent, so the process can read it when signalled.
        // This control does not wait for an answer.
        std::ofstream(zyn::RootFile("run/" + service->Name + ".control"), std::ios::trunc) << control << "\n";
        kill(static_cast<pid_t>(state.Pid), SIGUSR2);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        result = FALSE;
    }
    // status is filled even when the control failed, from a fresh read of the state.
    if (status != nullptr) {
        QueryServiceStatus(service, status);
    }
    return result;
}
