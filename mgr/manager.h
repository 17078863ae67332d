// The manager zynmgr: reports, starts, stops, enables and disables the ZynCache service through
// the service control manager and the service's registry key. Everything it says comes from the
// catalogue of the system's default language; diagnostics only with -v.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "catalogue.h"
#include "um/winsvc.h"

namespace zynmgr {

// Runs one command line (args without the program name) and prints to out. The exit code is
// always 0.
int RunManager(const std::vector<std::string>& args, std::FILE* out);

// The service manager and service handles of one operation; released together at its end.
struct ServiceHandles {
    SC_HANDLE Manager = nullptr;  // null when the manager could not be opened
    SC_HANDLE Service = nullptr;  // null when the service could not be opened
};

// An error raised from opening a service: the system's text with its number, "%s (%d)".
struct ErrorString {
    std::u16string Text;
};

class Manager {
public:
    Manager(std::FILE* out, bool verbose);

    void Query();
    void Start();
    void Stop();
    // Sets the service's start type: 2 (enable) or 4 (disable).
    void SetStartup(bool enable);
    void Usage();
    void InvalidSyntax();

private:
    // Prints a catalogue message, or the formatter's failure.
    void Print(unsigned number, const std::vector<std::u16string>& inserts = {});
    // Prints a message only with -v.
    void Verbose(unsigned number, const std::vector<std::u16string>& inserts = {});
    // The text of a service state, widened for use as an insert.
    std::u16string StateText(DWORD state);
    // Opens the service manager and a service; raises ErrorString when the service's display
    // name cannot be read (the service is not installed).
    ServiceHandles* OpenService(const std::u16string& name);
    void Release(ServiceHandles* handles);
    // Whether a service is installed; with raise, a failure goes on as ErrorString.
    bool Exists(const std::u16string& name, bool raise);
    // Whether an installed service is in the expected state; always prints its state.
    bool StateIs(const std::u16string& name, DWORD expected);
    // The current state of an open service, 0 when it cannot be asked.
    DWORD CurrentState(const ServiceHandles* handles);
    // Run first by every command: prints "not installed" and raises when the service is absent.
    void ServiceCheck();

    std::FILE* out_;
    bool verbose_;
    const CatalogueEntry* catalogue_;
};

}  // namespace zynmgr
