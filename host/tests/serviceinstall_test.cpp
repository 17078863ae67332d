// Installing the driver host as the root's ZynCache service: the command line recorded must come
// back word for word when the service control manager starts it, and install and uninstall
// refuse what would lose or break a service.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serviceinstall.h"
#include "um/winsvc.h"
#include "zyn/registry.h"
#include "zyn/root.h"

namespace {

constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZynCache";

class ServiceInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-svcinstall-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        zyn::SetRootPath(dir_ + "/root");
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        zyn::SetRootPath("");
        std::filesystem::remove_all(dir_);
    }

    // The ImagePath recorded for the service, or "(none)".
    std::string ImagePath()
    {
        zyn::RegKey key;
        if (!zyn::RegistryStore::ForRoot().ReadKey(kServiceKey, &key).ok() || key.Find("ImagePath") == nullptr) {
            return "(none)";
        }
        return key.Find("ImagePath")->AsString().value_or("(none)");
    }

    std::string dir_;
};

TEST_F(ServiceInstallTest, CommandLineQuotesWhatSpacesWouldSplit)
{
    const struct {
        std::vector<std::string> arguments;
        const char* line;  // nullptr: refused
    } cases[] = {
        {{}, "/opt/zyn/zyncached"},
        {{"--export", "vm1=/srv/vm1.img", "--memory-mb", "4096"}, "/opt/zyn/zyncached --export vm1=/srv/vm1.img --memory-mb 4096"},
        {{"--export=vm 1=/srv/my disk.img"}, "/opt/zyn/zyncached \"--export=vm 1=/srv/my disk.img\""},
        {{"--nbd-socket", ""}, "/opt/zyn/zyncached --nbd-socket \"\""},
        {{"--export", "vm1=/srv/\"x\".img"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line != nullptr ? c.line : "a double quote");
        std::string line = "unchanged";
        std::string error = zyn::host::ServiceCommandLine("/opt/zyn/zyncached", c.arguments, &line);
        if (c.line != nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_NE(error.find("double quote: vm1=/srv/\"x\".img"), std::string::npos) << error;
            EXPECT_EQ(line, "unchanged");
        }
    }
}

// The service control manager starts the service from its ImagePath: a stand-in program in a
// directory with a space writes down the arguments it was given, which must be the installed
// ones, word for word.
TEST_F(ServiceInstallTest, StartedServiceGetsTheInstalledArguments)
{
    const std::string bin = dir_ + "/my programs";
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    const std::string program = bin + "/host";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$ZYN_ROOT/args\"\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::vector<std::string> arguments{"--export", "vm 1=/srv/a b.img", "", "--memory-mb", "4096"};

    std::string line;
    ASSERT_EQ(zyn::host::ServiceCommandLine(program, arguments, &line), "");
    ASSERT_EQ(zyn::host::InstallService(line), "");
    EXPECT_EQ(ImagePath(), line);

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"ZynCache", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    // The stand-in ends without reporting a running state, so the start fails; it ran all the same.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    std::ifstream written(zyn::RootFile("args"));
    std::stringstream got;
    got << written.rdbuf();
    EXPECT_EQ(got.str(), "[--export]\n[vm 1=/srv/a b.img]\n[]\n[--memory-mb]\n[4096]\n");
}

TEST_F(ServiceInstallTest, InstallKeepsAnInstalledServiceAndUninstallKeepsARunningOne)
{
    ASSERT_EQ(zyn::host::InstallService("/opt/zyn/zyncached --memory-mb 4096"), "");
    std::string again = zyn::host::InstallService("/elsewhere/zyncached");
    EXPECT_NE(again.find("already installed in " + zyn::RootPath()), std::string::npos) << again;
    EXPECT_EQ(ImagePath(), "/opt/zyn/zyncached --memory-mb 4096") << "the first service stays as it was";

    // A service whose process is alive (this one) and reports running.
    ASSERT_TRUE(WriteServiceState("ZynCache", SERVICE_RUNNING, static_cast<long>(getpid()), 0));
    std::string running = zyn::host::UninstallService();
    EXPECT_NE(running.find("runs in " + zyn::RootPath() + "; stop it first"), std::string::npos) << running;
    EXPECT_EQ(ImagePath(), "/opt/zyn/zyncached --memory-mb 4096");

    ASSERT_TRUE(WriteServiceState("ZynCache", SERVICE_STOPPED, 0, 0));
    EXPECT_EQ(zyn::host::UninstallService(), "");
    EXPECT_EQ(ImagePath(), "(none)");
    std::string gone = zyn::host::UninstallService();
    EXPECT_NE(gone.find("not installed in " + zyn::RootPath()), std::string::npos) << gone;
}

}  // namespace
