// The manager's commands.
#include "manager.h"

#include <strings.h>

#include <new>

#include "msgformat.h"
#include "um/winreg.h"

namespace zynmgr {
namespace {

// Carries out each zynmgr command against the service control manager and the ZynCache registry
// key, printing every result to one stream through the catalogue formatter. RunManager picks the
// command from the first argument, builds a Manager, and turns any ErrorString or allocation
// failure into one printed line. Query, Start, Stop and SetStartup first call ServiceCheck, then
// open handles with OpenService and hand them back to Release. Exists and StateIs open and release
// their own handles, so one command may open the same service several times. Verbose messages
// print only when some argument is -v.
constexpr const char16_t* kService = u"ZynCache";
// Stop refuses to stop kService while either of these two is installed and not stopped; the
// transactional one is checked first.
constexpr const char16_t* kTransactionalService = u"Vantrel.SQL (transactional)";
constexpr const char16_t* kRelationalService = u"Vantrel.SQL (relational)";
// Query reads and SetStartup writes the Start value under this key directly, not through the
// service manager.
constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\ZynCache";
// Buffer size in UTF-16 units for GetServiceDisplayNameW; the display name itself is thrown away
// and only the call's success is used.
constexpr DWORD kDisplayNameUnits = 512;

// The system's English text for an error, up to its first carriage return.
std::u16string SystemText(DWORD error)
{
    WCHAR text[512] = {};
    // A zero return yields an empty text, so ErrorWithNumber then gives just " (n)".
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 1033, text, 512,
                       nullptr) == 0) {
        return u"";
    }
    std::u16string result(text);
    // Cutting at the first '\r' drops the system text's trailing line break; when there is none,
    // find gives npos and the whole text is kept.
    return result.substr(0, result.find(u'\r'));
}

// to_string yields only ASCII digits and '-', so widening byte by byte is exact: -5 becomes u"-5".
std::u16string Decimal(long long value) { return Widen(std::to_string(value)); }

// "%s (%d)" of an error's text and number.
std::u16string ErrorWithNumber(DWORD error) { return SystemText(error) + u" (" + Decimal(error) + u")"; }

}  // namespace

// The catalogue is chosen once, from the system default language, and every later message uses it.
Manager::Manager(std::FILE* out, bool verbose)
    : out_(out), verbose_(verbose), catalogue_(Catalogue(GetSystemDefaultLangID()))
{
}

void Manager::Print(unsigned number, const std::vector<std::u16string>& inserts)
{
    std::optional<std::string> text = FormatMsgId(catalogue_, number, inserts);
    if (text) {
        std::fprintf(out_, "%s", text->c_str());
    } else {
        // GetLastError is read right after FormatMsgId, so the error the formatter set is the one
        // reported, for example ERROR_MR_MID_NOT_FOUND for a number of 53 or more.
        std::string error = Narrow(SystemText(GetLastError()));
        std::fprintf(out_, "IERR: FormatMsgId(). msgId=%d LastError=%s\n", static_cast<int>(number), error.c_str());
    }
    // Flushed per message, so each text reaches out_ before the next service call of the command.
    std::fflush(out_);
}

void Manager::Verbose(unsigned number, const std::vector<std::u16string>& inserts)
{
    if (verbose_) {
        Print(number, inserts);
    }
}

std::u16string Manager::StateText(DWORD state)
{
    // States 1 to 7 are the SERVICE_STATUS states; 0, which CurrentState returns when it cannot
    // ask, becomes the unknown text, and anything above 7 keeps MsgStateBad.
    unsigned number = MsgStateBad;
    switch (state) {
    case 0: number = MsgStateUnknown; break;
    case 1: number = MsgStateStopped; break;
    case 2: number = MsgStateStartPending; break;
    case 3: number = MsgStateStopPending; break;
    case 4: number = MsgStateRunning; break;
    case 5: number = MsgStateContinuePending; break;
    case 6: number = MsgStatePausePending; break;
    case 7: number = MsgStatePaused; break;
    default: break;
    }
    // State texts end in %0, so the result has no line break and fits inside a sentence. Widen
    // here and Narrow in Print restore the same bytes, so UTF-8 state names such as the Japanese
    // ones survive.
    return Widen(FormatMsgId(catalogue_, number, {}).value_or(""));
}

ServiceHandles* Manager::OpenService(const std::u16string& name)
{
    // Allocated first, so Release can close and free whatever was opened when the display-name
    // lookup throws.
    auto* handles = new ServiceHandles;
    handles->Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (handles->Manager == nullptr) {
        DWORD error = GetLastError();
        // Failing to open the manager is only printed; the handle stays null and the lookup below
        // goes on with it.
        Print(MsgCannotOpenManager, {SystemText(error), Decimal(error)});
    }
    WCHAR displayName[kDisplayNameUnits];
    DWORD size = kDisplayNameUnits;
    // The display-name lookup is the existence test: its failure, such as 1060 for a service that
    // is not installed, is thrown as the system text with its number.
    if (!GetServiceDisplayNameW(handles->Manager, name.c_str(), displayName, &size)) {
        DWORD error = GetLastError();
        // Released before the throw, because the caller never receives the handles on this path.
        Release(handles);
        throw ErrorString{ErrorWithNumber(error)};
    }
    handles->Service = OpenServiceW(handles->Manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (handles->Service == nullptr) {
        DWORD error = GetLastError();
        // Failing to open the service is only printed; the null Service is returned, and
        // CurrentState, Start and Stop check for it.
        Print(MsgCannotOpenService, {name, SystemText(error), Decimal(error)});
    }
    return handles;
}

void Manager::Release(ServiceHandles* handles)
{
    // Closes the service before the manager it came from, and only handles that were opened; the
    // pointer is deleted and must not be used afterwards.
    if (handles->Service != nullptr) {
        CloseServiceHandle(handles->Service);
    }
    if (handles->Manager != nullptr) {
        CloseServiceHandle(handles->Manager);
    }
    delete handles;
}

bool Manager::Exists(const std::u16string& name, bool raise)
{
    Verbose(MsgVerboseCheckingService, {name, Decimal(raise ? 1 : 0)});
    try {
        // The service is opened only to learn whether OpenService throws; the handles are released
        // at once.
        Release(OpenService(name));
    } catch (const ErrorString&) {
        if (raise) {
            throw;
        }
        Verbose(MsgVerboseCheckFalse);
        return false;
    }
    Verbose(MsgVerboseCheckTrue);
    return true;
}

DWORD Manager::CurrentState(const ServiceHandles* handles)
{
    SERVICE_STATUS status{};
    // Both a null service handle and a failed query give 0, which the service manager never
    // reports as a state.
    if (handles->Service == nullptr || !QueryServiceStatus(handles->Service, &status)) {
        return 0;
    }
    return status.dwCurrentState;
}

bool Manager::StateIs(const std::u16string& name, DWORD expected)
{
    DWORD state = 0;
    Verbose(MsgVerboseQuerying, {name});
    Verbose(MsgServiceState, {name, StateText(state)});
    // An absent service yields false before any state is printed; the state below is printed even
    // without -v.
    if (!Exists(name, false)) {
        return false;
    }
    try {
        ServiceHandles* handles = OpenService(name);
        state = CurrentState(handles);
        Release(handles);
    } catch (const ErrorString&) {
        // An open that throws after the Exists check counts as state 0, which never equals the
        // RUNNING (4) or STOPPED (1) that callers expect.
        state = 0;
    }
    Print(MsgServiceState, {name, StateText(state)});
    return state == expected;
}

void Manager::ServiceCheck()
{
    Verbose(MsgVerboseCheckFor, {kService, u"1"});
    try {
        Exists(kService, true);
    } catch (const ErrorString&) {
        Print(MsgNotInstalled, {kService});
        // Rethrown, so RunManager prints the error text as a second line after the not-installed
        // message.
        throw;
    }
}

void Manager::Query()
{
    ServiceCheck();
    Verbose(MsgVerboseQuerying, {kService});
    // The service state is read and its handles released before the registry is touched.
    ServiceHandles* handles = OpenService(kService);
    DWORD state = CurrentState(handles);
    Release(handles);
    Verbose(MsgVerboseQueryRegistry);
    HKEY key = nullptr;
    DWORD start = 0;
    DWORD type = 0;
    DWORD size = sizeof(start);
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size);
        // A value of another type or size counts as ERROR_INVALID_DATA, so start is used only when
        // it is a full DWORD.
        if (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(start))) {
            status = ERROR_INVALID_DATA;
        }
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        Verbose(MsgVerboseReadResult, {Decimal(status)});
        Verbose(MsgVerboseRegistryFailed, {Decimal(status)});
        // The status is made the last error so the failure print reads it back; a missing Start
        // value gives 2, "The system cannot find the file specified. (2)".
        SetLastError(static_cast<DWORD>(status));
        Verbose(MsgVerboseQueryFailed);
        Print(MsgOperationFailed, {ErrorWithNumber(GetLastError())});
        return;
    }
    Verbose(MsgVerboseReadSuccess, {kServiceKey, Decimal(start)});
    Verbose(MsgVerboseReporting);
    // Only 2 (SERVICE_AUTO_START) and 4 (SERVICE_DISABLED) have names; any other value, such as 3,
    // prints UNSUPPORTED STARTUP MODE.
    const char16_t* mode = start == SERVICE_AUTO_START ? u"Enabled"
                           : start == SERVICE_DISABLED ? u"Disabled"
                                                       : u"UNSUPPORTED STARTUP MODE";
    Print(MsgCurrentState, {StateText(state), mode, kService});
}

void Manager::Start()
{
    ServiceCheck();
    Verbose(MsgVerboseStart, {kService});
    // StateIs prints the current state, so every start reports it first; a service that is already
    // running ends the command here.
    if (StateIs(kService, SERVICE_RUNNING)) {
        Print(MsgAlreadyStarted, {kService});
        return;
    }
    ServiceHandles* handles = OpenService(kService);
    Print(MsgStarting, {kService});
    // With a null service handle the start counts as failed and StartServiceW is not called.
    BOOL started = handles->Service != nullptr && StartServiceW(handles->Service, 0, nullptr);
    if (verbose_) {
        DWORD state = CurrentState(handles);
        Verbose(MsgVerboseStartResult, {Decimal(started ? 1 : 0)});
        Verbose(MsgVerboseNewState, {kService, StateText(state), Decimal(state)});
    }
    // Success is printed only when the start call succeeded and a fresh query finds the service
    // running; otherwise nothing follows the starting message.
    if (started && StateIs(kService, SERVICE_RUNNING)) {
        Print(MsgStarted, {kService});
    }
    Release(handles);
}

void Manager::Stop()
{
    ServiceCheck();
    Verbose(MsgVerboseCheckStopped, {kService});
    if (StateIs(kService, SERVICE_STOPPED)) {
        Print(MsgAlreadyStopped, {kService});
        return;
    }
    // The database services must stop before the driver below them.
    if (Exists(kTransactionalService, false) && !StateIs(kTransactionalService, SERVICE_STOPPED)) {
        // Exists without raise makes an absent database service no obstacle; StateIs has already
        // printed its state before this refusal.
        Print(MsgMarlinServiceRunning, {kTransactionalService, kService});
        return;
    }
    // Reached only when the transactional service is absent or stopped, so at most one refusal is
    // printed.
    if (Exists(kRelationalService, false) && !StateIs(kRelationalService, SERVICE_STOPPED)) {
        Print(MsgDependentRunning, {kRelationalService, kService});
        return;
    }
    Verbose(MsgVerboseStop, {kService});
    ServiceHandles* handles = OpenService(kService);
    Print(MsgStopping, {kService});
    SERVICE_STATUS status{};
    // The stop control only asks; success is confirmed below by StateIs, which queries again once
    // the control has returned.
    BOOL stopped = handles->Service != nullptr && ControlService(handles->Service, SERVICE_CONTROL_STOP, &status);
    if (verbose_) {
        Verbose(MsgVerboseStopResult, {Decimal(stopped ? 1 : 0)});
        DWORD state = CurrentState(handles);
        Verbose(MsgVerboseNewState, {kService, StateText(state), Decimal(state)});
    }
    if (stopped && StateIs(kService, SERVICE_STOPPED)) {
        Print(MsgStopped, {kService});
    }
    Release(handles);
}

void Manager::SetStartup(bool enable)
{
    ServiceCheck();
    DWORD start = enable ? SERVICE_AUTO_START : SERVICE_DISABLED;
    Verbose(MsgVerboseSetStartup, {kService, enable ? u"SERVICE_AUTO_START" : u"SERVICE_DISABLED", Decimal(start)});
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key, or creates it when it is absent, with write access only.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof(start));
        RegCloseKey(key);
    }
    // The status is made the last error even on success, where it is 0, the value the verbose
    // write-result line shows.
    SetLastError(static_cast<DWORD>(status));
    Verbose(MsgVerboseWriteResult, {Decimal(status)});
    // The new start type is only written, not applied, so success prints the reboot notice rather
    // than a new state.
    if (status == ERROR_SUCCESS) {
        Print(MsgRebootRequired);
    } else {
        Print(MsgOperationFailed, {ErrorWithNumber(static_cast<DWORD>(status))});
    }
}

void Manager::Usage()
{
    Print(MsgUsageTitle);
    // The syntax line is fixed ASCII, not a catalogue message, so it reads the same in every
    // language.
    std::fprintf(out_, "%s", Narrow(u"Syntax: zynmgr -query | -start | -stop | -enable | -disable | -help \n\n").c_str());
    const char16_t* commands[] = {u"-query", u"-start", u"-stop", u"-enable", u"-disable", u"-help"};
    // This relies on MsgUsageQuery to MsgUsageHelp being six consecutive numbers in the order of
    // commands: i = 2 gives 27, MsgUsageStop, with -stop.
    for (unsigned i = 0; i < 6; ++i) {
        Print(MsgUsageQuery + i, {kService, commands[i]});
    }
}

void Manager::InvalidSyntax() { Print(MsgInvalidSyntax, {u"zynmgr -h"}); }

int RunManager(const std::vector<std::string>& args, std::FILE* out)
{
    bool verbose = false;
    for (const std::string& arg : args) {
        // -v is found in any position and in any case, but it is not a command: "-v" alone or
        // first is invalid syntax.
        verbose = verbose || strcasecmp(arg.c_str(), "-v") == 0;
    }
    Manager manager(out, verbose);
    enum class Command { Query, Start, Stop, Enable, Disable, Usage };
    static const struct {
        const char* Name;
        Command Run;
    } kCommands[] = {{"-query", Command::Query},     {"-start", Command::Start}, {"-stop", Command::Stop},
                     {"-enable", Command::Enable},   {"-disable", Command::Disable}, {"-help", Command::Usage},
                     {"-h", Command::Usage},         {"-?", Command::Usage},     {"/?", Command::Usage}};
    try {
        if (args.empty()) {
            manager.Usage();
            return 0;
        }
        for (const auto& command : kCommands) {
            // Only args[0] is matched, ignoring case, and only against whole names; any later
            // argument other than -v is ignored.
            if (strcasecmp(args[0].c_str(), command.Name) != 0) {
                continue;
            }
            switch (command.Run) {
            case Command::Query: manager.Query(); break;
            case Command::Start: manager.Start(); break;
            case Command::Stop: manager.Stop(); break;
            case Command::Enable: manager.SetStartup(true); break;
            case Command::Disable: manager.SetStartup(false); break;
            case Command::Usage: manager.Usage(); break;
            }
            // Every command returns 0, and so does every failure below.
            return 0;
        }
        manager.InvalidSyntax();
    } catch (const ErrorString& error) {
        // Catches an ErrorString from any command, printed after the command's own messages; its
        // UTF-16 text is narrowed by low byte.
        std::fprintf(out, "%s\n", Narrow(error.Text).c_str());
    } catch (const std::bad_alloc&) {
        // An allocation failure, for example in new ServiceHandles, prints the system text of
        // ERROR_NOT_ENOUGH_MEMORY with its number.
        std::fprintf(out, "%s\n", Narrow(ErrorWithNumber(ERROR_NOT_ENOUGH_MEMORY)).c_str());
    }
    std::fflush(out);
    return 0;
}

}  // namespace zynmgr
