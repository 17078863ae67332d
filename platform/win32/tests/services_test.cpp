/*
 * Tests the service control calls against a throwaway machine root, using a shell script as the
 * service image. SetUp writes the script and opens the manager; each test then installs the
 * service through Install, and State reads the current state through QueryServiceStatus. The
 * script reports only by writing state, pid and error lines to Fake.state under $ZYN_ROOT/run. A
 * USR1 signal makes it write a stopped record and exit, and a first argument of fail makes it
 * record an error and exit at once.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "um/winsvc.h"
#include "zyn/root.h"
#include "zyn/text.h"

namespace {

// A machine root with a service whose process is a small shell script: it reports running,
// and on SIGUSR1 reports stopped and ends. With FAIL set it reports a failed start instead.
class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the name of the
        // created directory.
        char pattern[] = "/tmp/zyn-svc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        script_ = root_ + "/service.sh";
        // The running record is written to a .tmp file and moved over the state file, so a reader
        // never sees it half written; the fail path and the USR1 trap write the file directly. $$
        // is the script's own pid.
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "state=\"$ZYN_ROOT/run/Fake.state\"\n"
                                  "if [ \"$1\" = fail ]; then printf 'state=1\\npid=0\\nerror=1450\\n' > \"$state\"; exit 1; fi\n"
                                  "trap 'printf \"state=1\\npid=$$\\nerror=0\\n\" > \"$state\"; exit 0' USR1\n"
                                  "printf 'state=4\\npid=%d\\nerror=0\\n' $$ > \"$state.tmp\"; mv \"$state.tmp\" \"$state\"\n"
                                  "while :; do sleep 0.05; done\n";
        chmod(script_.c_str(), 0755);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override
    {
        CloseServiceHandle(manager_);
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    // arguments is appended to the script path as it is; the tests pass "" or " fail", and the
    // script checks whether its first argument is fail.
    SC_HANDLE Install(const std::string& arguments, DWORD start)
    {
        std::u16string image = zyn::Utf8ToUtf16(script_ + arguments);
        // The service always gets the fixed name Fake, so a second Install in one test collides
        // with the first.
        return CreateServiceW(manager_, u"Fake", u"Fake Service", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                              SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    DWORD State(SC_HANDLE service)
    {
        SERVICE_STATUS status;
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }
    std::string root_;
    std::string script_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(Services, StartRunsTheProcessAndStopEndsIt)
{
    SC_HANDLE service = Install("", SERVICE_DEMAND_START);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    // GetLastError is streamed only to explain a failed assertion.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(service), SERVICE_RUNNING);
    // A second start while the service runs must fail with ERROR_SERVICE_ALREADY_RUNNING, just as
    // a second stop must fail with ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_STATUS status;
    // The stop control is expected to return with the status already SERVICE_STOPPED, not a
    // pending state.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(service);
}

TEST_F(Services, AFailedStartAnswersTheErrorTheProcessReported)
{
    SC_HANDLE service = Install(" fail", SERVICE_DEMAND_START);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    // 1450 is the error the script wrote to its state file before exiting; the failed start must
    // hand it back unchanged as the last error.
    EXPECT_EQ(GetLastError(), 1450u);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    CloseServiceHandle(service);
}

TEST_F(Services, DisabledAbsentAndDuplicateServicesAreRefused)
{
    SC_HANDLE service = Install("", SERVICE_DISABLED);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    // The first Install's service still exists, so this second CreateServiceW must return nullptr.
    EXPECT_EQ(Install("", SERVICE_DEMAND_START), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    WCHAR name[64];
    DWORD size = 64;
    ASSERT_TRUE(GetServiceDisplayNameW(manager_, u"Fake", name, &size));
    EXPECT_EQ(std::u16string(name), u"Fake Service");
    // The service is deleted while its handle is still open; after the handle is closed, opening
    // by name reports ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_EQ(OpenServiceW(manager_, u"Fake", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
