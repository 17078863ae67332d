/*
 * Records and removes the ZynCache service of the machine root in force through the service
 * control manager, and builds the command line the service is started with. ServiceCommandLine is
 * a text step that runs first. InstallService then creates the service with that line as its
 * image, and UninstallService deletes the service only once the manager reports it stopped. Each
 * function opens and closes its own manager handle and answers an empty string or a message naming
 * the root.
 */
#include "serviceinstall.h"

#include "um/windows.h"
#include "um/winsvc.h"
#include "zyn/root.h"
#include "zyn/text.h"

namespace zyn::host {
namespace {

constexpr char16_t kServiceName[] = u"ZynCache";

// "in ROOT" and the Win32 error of the last call, for messages.
std::string Failure(const std::string& what)
{
    // GetLastError is read here, so callers must call Failure right after the failing call, before
    // any other Win32 call can replace the error.
    return what + " in " + RootPath() + " (error " + std::to_string(GetLastError()) + ")";
}

// Opens the service control manager of the root in force; nullptr with *error set.
SC_HANDLE OpenManager(std::string* error)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        *error = Failure("cannot open the service control manager");
    }
    return manager;
}

}  // namespace

std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& arguments,
                               std::string* commandLine)
{
    std::string line;
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (const std::string& word : words) {
        if (word.find('"') != std::string::npos) {
            return "a service's command line cannot carry a double quote: " + word;
        }
        if (!line.empty()) {
            line += ' ';
        }
        // An empty word would vanish between spaces and a word with a space would split, so both
        // are quoted: vm 1 becomes "vm 1", and an empty word becomes a bare pair of quotes.
        line += word.empty() || word.find(' ') != std::string::npos ? '"' + word + '"' : word;
    }
    *commandLine = line;
    return {};
}

std::string InstallService(const std::string& commandLine)
{
    std::string error;
    SC_HANDLE manager = OpenManager(&error);
    if (manager == nullptr) {
        return error;
    }
    std::u16string image = Utf8ToUtf16(commandLine);
    SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        // A service that is already present is reported with how to remove it, and it is neither
        // replaced nor changed.
        error = GetLastError() == ERROR_SERVICE_EXISTS
                    ? "the service ZynCache is already installed in " + RootPath() + " (--uninstall removes it)"
                    : Failure("cannot install the service ZynCache");
    } else {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return error;
}

std::string UninstallService()
{
    std::string error;
    SC_HANDLE manager = OpenManager(&error);
    if (manager == nullptr) {
        return error;
    }
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    if (service == nullptr) {
        error = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST
                    ? "the service ZynCache is not installed in " + RootPath()
                    : Failure("cannot open the service ZynCache");
    } else if (!QueryServiceStatus(service, &status)) {
        error = Failure("cannot query the service ZynCache");
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
        error = "the service ZynCache runs in " + RootPath() + "; stop it first (zynmgr -stop)";
    } else if (!DeleteService(service)) {
        error = Failure("cannot delete the service ZynCache");
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return error;
}

}  // namespace zyn::host
