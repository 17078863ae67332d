/*
 * Exercises zynmgr end to end. Each ZynMgr test gets a fresh temporary machine root, installs the
 * services it needs through the service manager, runs RunManager into a memory stream and compares
 * the whole output. Service states are either recorded directly with WriteServiceState or reached
 * by starting a shell-script process, which TearDown stops. The MessageFormat tests check the
 * formatter and the two catalogues without a root. The last test spawns the built program to check
 * its exit status.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager.h"
#include "msgformat.h"
#include "um/winreg.h"
#include "um/winsvc.h"
#include "zyn/root.h"
#include "zyn/text.h"

extern char** environ;

namespace {

// Two lines: ServiceCheck's catalogue message, then RunManager's printed ErrorString for error
// 1060.
const std::string kNotInstalled =
    "The ZynCache is not installed.\n"
    "The specified service does not exist as an installed service. (1060)\n";

// English usage output, compared byte for byte: catalogue title, the fixed syntax line and the six
// command lines.
const std::string kUsage =
    "ZYNMGR.EXE - Vantrel Marlin Vorn I/O Manager\n"
    "\n"
    "Syntax: zynmgr -query | -start | -stop | -enable | -disable | -help \n"
    "\n"
    "-query   = Report the current state of the ZynCache driver\n"
    "-start   = Start the ZynCache driver\n"
    "-stop    = Stop the ZynCache driver\n"
    "-enable  = Start the ZynCache driver when the OS starts\n"
    "-disable = Prevent the ZynCache driver from starting when the OS starts\n"
    "-help    = Show this usage information\n"
    "\n";

// A machine root with the English language; services are installed by each test.
class ZynMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-mgr-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the new directory's path.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The root path must be set before EnsureRoot; an empty result is the success the
        // assertion requires.
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        // LC_ALL and LC_MESSAGES would take precedence over LANG, so they are saved and cleared,
        // and LANG then selects English unless a test changes it.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = getenv(name);
            // An unset variable is saved as empty, and TearDown unsets every variable saved as
            // empty.
            saved_.emplace_back(name, value != nullptr ? value : "");
            unsetenv(name);
        }
        setenv("LANG", "en_US.UTF-8", 1);
        // Shared by Install, StartForReal and State, and closed in TearDown.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override
    {
        // Only services started through StartForReal are stopped here; those recorded with
        // MarkRunning have no process of their own.
        for (SC_HANDLE service : running_) {
            SERVICE_STATUS status;
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager_);
        for (const auto& [name, value] : saved_) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        // The root path is cleared before its directory is removed.
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    std::string Run(std::vector<std::string> args)
    {
        char* text = nullptr;
        size_t size = 0;
        // The captured text and size are final only after fclose, which also leaves the buffer for
        // free below.
        FILE* out = open_memstream(&text, &size);
        EXPECT_EQ(zynmgr::RunManager(args, out), 0);
        fclose(out);
        std::string result(text, size);
        free(text);
        return result;
    }
    // Installs a service whose process is a script that reports running until it is stopped.
    void Install(const std::u16string& name, DWORD start)
    {
        // One script serves every service of a test and is written once; its single argument, the
        // service name, gives each service its own state file under $ZYN_ROOT/run.
        std::string script = root_ + "/service.sh";
        if (!std::filesystem::exists(script)) {
            // The script records state 4 through a temporary file and mv, so a reader never sees a
            // half-written file; on USR1 it records state 1 and exits.
            std::ofstream(script) << "#!/bin/sh\n"
                                     "state=\"$ZYN_ROOT/run/$1.state\"\n"
                                     "trap 'printf \"state=1\\npid=$$\\nerror=0\\n\" > \"$state\"; exit 0' USR1\n"
                                     "printf 'state=4\\npid=%d\\nerror=0\\n' $$ > \"$state.tmp\"; mv \"$state.tmp\" \"$state\"\n"
                                     "while :; do sleep 0.05; done\n";
            chmod(script.c_str(), 0755);
        }
        // The name is quoted because service names here contain spaces and parentheses.
        std::u16string image = zyn::Utf8ToUtf16(script + " \"" + zyn::Utf16ToUtf8(name) + "\"");
        // Created as a kernel driver with the given start type; the query tests then find a Start
        // value under the service's key and overwrite or delete it.
        SC_HANDLE service = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_KERNEL_DRIVER, start, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
    }
    // Marks an installed service running as this process, without starting anything.
    void MarkRunning(const std::string& name) { ASSERT_TRUE(WriteServiceState(name, SERVICE_RUNNING, getpid(), 0)); }
    // Starts an installed service for real; it is stopped at the end of the test.
    void StartForReal(const std::u16string& name)
    {
        SC_HANDLE service = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        // The handle is kept only after a successful start, so TearDown stops just the services
        // that really run.
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        running_.push_back(service);
    }
    DWORD StartValue()
    {
        HKEY key = nullptr;
        // Reads the registry directly, independently of zynmgr's own Query.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZynCache", 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        DWORD value = 0;
        DWORD size = sizeof(value);
        EXPECT_EQ(RegQueryValueExW(key, u"Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        return value;
    }
    DWORD State(const std::u16string& name)
    {
        // Asks the service manager directly, so it checks what Stop really left behind.
        SC_HANDLE service = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        CloseServiceHandle(service);
        return status.dwCurrentState;
    }
    std::string root_;
    SC_HANDLE manager_ = nullptr;
    std::vector<SC_HANDLE> running_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ZynMgr, UsageForNoArgumentsAndEveryHelpSpelling)
{
    // Every help spelling in any case; a -v after it adds nothing, since Usage prints no verbose
    // messages.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"-help"}, {"-h"}, {"-?"}, {"/?"}, {"-HELP"}, {"-H", "-v"}}) {
        EXPECT_EQ(Run(args), kUsage) << (args.empty() ? "(none)" : args[0]);
    }
}

TEST_F(ZynMgr, TheCommandMustBeTheFirstArgument)
{
    // A leading -v is not a command, and "query" and "-queryx" fail because whole names are
    // compared.
    for (auto args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "-query"}, {"query"}, {"-queryx"}}) {
        EXPECT_EQ(Run(args), "Invalid syntax.  Try zynmgr -h\n") << args[0];
    }
}

TEST_F(ZynMgr, EveryCommandOnAMachineWithoutTheServiceSaysItIsNotInstalled)
{
    // Nothing is installed; "-Query" also shows that commands ignore case.
    for (const char* command : {"-query", "-start", "-stop", "-enable", "-disable", "-Query"}) {
        EXPECT_EQ(Run({command}), kNotInstalled) << command;
    }
    // Under -v, ServiceCheck's and Exists's trace lines come before the two failure lines.
    EXPECT_EQ(Run({"-query", "-v"}),
              "CheckForZynCacheService: throw:1\n"
              "CheckingForService: svcName=ZynCache throw=1\n" +
                  kNotInstalled);
}

TEST_F(ZynMgr, QueryReportsStateAndStartupMode)
{
    struct Case {
        DWORD start;
        bool running;
        std::string expected;
    } cases[] = {
        {3, false,
         "The current state of the ZynCache is Stopped.\nThe startup mode of the ZynCache is UNSUPPORTED STARTUP MODE.\n"},
        {2, false, "The current state of the ZynCache is Stopped.\nThe startup mode of the ZynCache is Enabled.\n"},
        {4, true, "The current state of the ZynCache is Running.\nThe startup mode of the ZynCache is Disabled.\n"},
    };
    // Installed with start type 3; each case then overwrites Start and the recorded state before
    // running -query, so 3 gives the unsupported mode.
    Install(u"ZynCache", 3);
    for (const Case& c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZynCache", 0, KEY_ALL_ACCESS,
                                &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.start), 4), ERROR_SUCCESS);
        RegCloseKey(key);
        // Recorded with this process's pid, so the service reads as running without a process of
        // its own.
        ASSERT_TRUE(WriteServiceState("ZynCache", c.running ? SERVICE_RUNNING : SERVICE_STOPPED, getpid(), 0));
        EXPECT_EQ(Run({"-query"}), c.expected) << c.start;
    }
}

TEST_F(ZynMgr, QueryWithoutAStartValueFails)
{
    Install(u"ZynCache", 3);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZynCache", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(key, u"Start"), ERROR_SUCCESS);
    RegCloseKey(key);
    // Without Start, RegQueryValueExW fails with 2, reported under the operation-failed message.
    EXPECT_EQ(Run({"-query"}), "The requested operation failed.\nThe system cannot find the file specified. (2)\n");
}

TEST_F(ZynMgr, StopWhileTheTransactionalDatabaseRunsChangesNothing)
{
    Install(u"ZynCache", 2);
    Install(u"Vantrel.SQL (transactional)", 2);
    Install(u"Vantrel.SQL (relational)", 2);
    MarkRunning("ZynCache");
    MarkRunning("Vantrel.SQL (transactional)");
    MarkRunning("Vantrel.SQL (relational)");
    // All three are marked running; the first refusal names the transactional service, and the
    // relational state is never printed because that check is not reached.
    EXPECT_EQ(Run({"-stop"}),
              "The current state of the ZynCache service is Running\n"
              "The current state of the Vantrel.SQL (transactional) service is Running\n"
              "Cannot stop the ZynCache because the Vantrel.SQL (transactional) service is not stopped.  All Vantrel "
              "Marlin services must first be stopped.\n");
    EXPECT_EQ(State(u"ZynCache"), SERVICE_RUNNING);

    // With the transactional service stopped, the refusal moves on to the relational one.
    ASSERT_TRUE(WriteServiceState("Vantrel.SQL (transactional)", SERVICE_STOPPED, 0, 0));
    EXPECT_EQ(Run({"-stop"}),
              "The current state of the ZynCache service is Running\n"
              "The current state of the Vantrel.SQL (transactional) service is Stopped\n"
              "The current state of the Vantrel.SQL (relational) service is Running\n"
              "Cannot stop the ZynCache because the Vantrel.SQL (relational) service is not stopped.\n");
    EXPECT_EQ(State(u"ZynCache"), SERVICE_RUNNING);
}

TEST_F(ZynMgr, StartThenStopRunTheServiceProcess)
{
    Install(u"ZynCache", 3);
    // Upper-case -START with -v: the trace shows StateIs calling Exists again both before and
    // after the start.
    EXPECT_EQ(Run({"-START", "-v"}),
              "CheckForZynCacheService: throw:1\n"
              "CheckingForService: svcName=ZynCache throw=1\n"
              "CheckingForService: return=TRUE\n"
              "Start the ZynCache service\n"
              "Querying the state of: ZynCache\n"
              "The current state of the ZynCache service is Unknown state\n"
              "CheckingForService: svcName=ZynCache throw=0\n"
              "CheckingForService: return=TRUE\n"
              "The current state of the ZynCache service is Stopped\n"
              "The ZynCache is starting.  Please wait...\n"
              "Start() returned tf=1\n"
              "The new state of ZynCache is Running (4)\n"
              "Querying the state of: ZynCache\n"
              "The current state of the ZynCache service is Unknown state\n"
              "CheckingForService: svcName=ZynCache throw=0\n"
              "CheckingForService: return=TRUE\n"
              "The current state of the ZynCache service is Running\n"
              "The ZynCache was started successfully.\n");
    // Without -v, a second start prints only StateIs's state line and the already-started message.
    EXPECT_EQ(Run({"-start"}),
              "The current state of the ZynCache service is Running\n"
              "The ZynCache has already been started.\n");
    // The stop reaches the real script process, and StateIs's second query must already see
    // Stopped for the success line.
    EXPECT_EQ(Run({"-stop"}),
              "The current state of the ZynCache service is Running\n"
              "The ZynCache is stopping.  Please wait...\n"
              "The current state of the ZynCache service is Stopped\n"
              "The ZynCache was stopped successfully.\n");
    EXPECT_EQ(Run({"-stop"}),
              "The current state of the ZynCache service is Stopped\n"
              "The ZynCache has already been stopped.\n");
}

TEST_F(ZynMgr, EnableAndDisableSetTheStartValue)
{
    Install(u"ZynCache", 3);
    EXPECT_EQ(Run({"-enable"}), "A reboot is required before the change can take place.\n");
    EXPECT_EQ(StartValue(), 2u);
    // Upper-case -V still turns on verbose output; the write result 0 is ERROR_SUCCESS.
    EXPECT_EQ(Run({"-disable", "-V"}),
              "CheckForZynCacheService: throw:1\n"
              "CheckingForService: svcName=ZynCache throw=1\n"
              "CheckingForService: return=TRUE\n"
              "Setting ZynCache state to SERVICE_DISABLED (4)\n"
              "SetStartupValue: return from WriteRegistryDword()=0\n"
              "A reboot is required before the change can take place.\n");
    EXPECT_EQ(StartValue(), 4u);
}

TEST_F(ZynMgr, JapaneseCatalogueFollowsTheSystemLanguage)
{
    // LANG is changed before Run, so the Japanese catalogue is chosen; the startup mode stays
    // English because it is a fixed insert.
    setenv("LANG", "ja_JP.UTF-8", 1);
    Install(u"ZynCache", 3);
    EXPECT_EQ(Run({"-query"}),
              "ZynCache の現在の状態は 停止 です。\n"
              "ZynCache のスタートアップの種類は UNSUPPORTED STARTUP MODE です。\n");
    EXPECT_EQ(Run({"-bogus"}), "構文が正しくありません。zynmgr -h を実行してください。\n");
    std::string usage = Run({});
    // The usage title is translated, while the fixed syntax line below it is not.
    EXPECT_EQ(usage.substr(0, usage.find('\n')), "ZYNMGR.EXE - Vantrel Marlin Vorn I/O マネージャー");
    EXPECT_NE(usage.find("-stop    = ZynCache ドライバーを停止します\n"), std::string::npos);
}

TEST(MessageFormat, InsertsLineBreaksAndTheNoNewlineMark)
{
    const zynmgr::CatalogueEntry* english = zynmgr::Catalogue(LANG_ID_ENGLISH_US);
    // Message 21 ends in %0, so no line break is appended.
    EXPECT_EQ(zynmgr::FormatMsgId(english, 21, {}), "Stopped") << "%0: no line break";
    // Only %1!s! gets a value, so %2!s! inserts nothing and leaves two spaces.
    EXPECT_EQ(zynmgr::FormatMsgId(english, 6, {u"A"}), "Cannot stop the  because the A service is not stopped.\n")
        << "a missing insert inserts nothing";
    EXPECT_EQ(zynmgr::FormatMsgId(english, 51, {u"Access is denied.", u"5"}),
              "Could not open the SC Manager.\nAccess is denied. (5)\n");
    EXPECT_EQ(zynmgr::FormatMsgId(english, 2, {u"Zyn\u0141"}), "The ZynA was started successfully.\n")
        << "inserts keep the low byte of each unit";
    EXPECT_EQ(zynmgr::FormatMsgId(english, 0, {}), "\n");
    // The last error is cleared first, so the check sees the formatter's error and not a leftover
    // one.
    SetLastError(0);
    EXPECT_EQ(zynmgr::FormatMsgId(english, 53, {}), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(MessageFormat, CataloguesNumberTheSameMessagesWithTheSameInserts)
{
    const zynmgr::CatalogueEntry* english = zynmgr::Catalogue(LANG_ID_ENGLISH_US);
    const zynmgr::CatalogueEntry* japanese = zynmgr::Catalogue(LANG_ID_JAPANESE);
    // Collects the character after each '%' and sorts them, so both catalogues must use the same
    // inserts and the same counts of %n and %0.
    auto codes = [](const char* text) {
        std::string found;
        for (const char* p = text; *p != 0; ++p) {
            if (*p == '%' && p[1] != 0) {
                found += p[1];
                ++p;
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    for (unsigned i = 0; i < zynmgr::kMessageCount; ++i) {
        EXPECT_EQ(english[i].Number, i);
        EXPECT_EQ(japanese[i].Number, i);
        EXPECT_EQ(codes(english[i].Text), codes(japanese[i].Text)) << "message " << i;
    }
}

TEST_F(ZynMgr, TheProgramEndsWithExitCodeZero)
{
    // A command that fails inside the program (nothing is installed), an unknown argument and no
    // argument at all each must still exit with 0.
    for (std::vector<std::string> args : {std::vector<std::string>{"-query"}, {"-bogus"}, {}}) {
        std::vector<char*> argv{const_cast<char*>(ZYNMGR_PROGRAM)};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::string rootVariable = "ZYN_ROOT=" + root_;
        // The environment is replaced: ZYN_ROOT points at the test root and LANG=C.
        char* envp[] = {rootVariable.data(), const_cast<char*>("LANG=C"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to /dev/null, so only the exit status is checked.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, ZYNMGR_PROGRAM, &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
