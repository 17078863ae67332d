// Who may reach a machine root: the root must be securable before the host serves it, and the
// control socket serves only the root's owner and group. Clients of other users are forked
// children that drop to another uid and gid (the tests run as root).
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controlserver.h"
#include "km/kernel.h"
#include "rootsecurity.h"
#include "tests/otheruser.h"
#include "zyn/controlwire.h"
#include "zyn/root.h"

namespace {

// The uid and gid of the other user that the tests drop to or hand files to; the expected messages
// quote 65534.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Makes a fresh root under /tmp, sets it as the root in force and creates its layout; TearDown
// clears the root in force before it removes the directory.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
    }
    void TearDown() override
    {
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string root_;
};

// ---------------------------------------------------------------------------------------------
// Securing the root
// ---------------------------------------------------------------------------------------------

class SecureRootTest : public RootFixture {};

TEST_F(SecureRootTest, RefusesWhatOthersCouldChangeAndSaysWhy)
{
    // The tests must run as uid 0, because the cases chown files to another user and SecureRoot
    // checks each owner against the host's user.
    ASSERT_EQ(geteuid(), 0u) << "the tests change owners";
    struct Case {
        const char* what;
        void (*spoil)(const std::string& root);
        const char* reason;  // empty: accepted
    };
    // Each case spoils a freshly made root in one way; reason is only a piece of the expected
    // message, so the path prefix before it is not compared.
    const Case cases[] = {
        {"a fresh root", [](const std::string&) {}, ""},
        {"group-writable registry", [](const std::string& r) { chmod((r + "/registry.reg").c_str(), 0660); }, ""},
        {"run/ writable by others", [](const std::string& r) { chmod((r + "/run").c_str(), 0777); },
         "/run is writable by others (mode 0777)"},
        {"root writable by others", [](const std::string& r) { chmod(r.c_str(), 0757); },
         "is writable by others (mode 0757)"},
        {"registry writable by others", [](const std::string& r) { chmod((r + "/registry.reg").c_str(), 0646); },
         "registry.reg is writable by others"},
        {"event log writable by others", [](const std::string& r) { chmod((r + "/eventlog.dat").c_str(), 0602); },
         "eventlog.dat is writable by others"},
        {"registry of another user",
         [](const std::string& r) { ASSERT_EQ(chown((r + "/registry.reg").c_str(), kNobody, kNogroup), 0); },
         "registry.reg belongs to uid 65534"},
        {"run/ of another user", [](const std::string& r) { ASSERT_EQ(chown((r + "/run").c_str(), kNobody, 0), 0); },
         "/run belongs to uid 65534"},
        {"run/ a symbolic link",
         [](const std::string& r) {
             // run/ is replaced by a symbolic link to a real directory, so only the link itself,
             // not its target, can cause the refusal.
             std::filesystem::remove_all(r + "/run");
             std::filesystem::create_directory(r + "/elsewhere");
             std::filesystem::create_directory_symlink(r + "/elsewhere", r + "/run");
         },
         "/run is not a directory (a symbolic link)"},
        {"registry a symbolic link",
         [](const std::string& r) {
             std::filesystem::remove(r + "/registry.reg");
             // The link points at an existing readable file, so the refusal must come from the
             // link and not from a missing target.
             std::filesystem::create_symlink("/etc/passwd", r + "/registry.reg");
         },
         "registry.reg is not a regular file (a symbolic link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The root is removed and made again with mode 0700 for every case, so one case's spoiling
        // never carries into the next.
        std::filesystem::remove_all(root_);
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        std::ofstream(Path("registry.reg")) << "Windows Registry Editor Version 5.00\n";
        std::ofstream(Path("eventlog.dat"));
        // The baseline files are owner read-write and group read (0640), which SecureRoot accepts;
        // the group-writable case shows that 0660 is accepted too.
        chmod(Path("registry.reg").c_str(), 0640);
        chmod(Path("eventlog.dat").c_str(), 0640);
        c.spoil(root_);
        std::string error = zyn::host::SecureRoot();
        if (*c.reason == '\0') {
            EXPECT_EQ(error, "");
            struct stat run;
            ASSERT_EQ(stat(Path("run").c_str(), &run), 0);
            // On acceptance run/ must end as exactly 0770, and the 07777 mask keeps the setuid,
            // setgid and sticky bits in the comparison.
            EXPECT_EQ(run.st_mode & 07777, 0770u) << "run/ is owner and group only";
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            // Every refusal carries this common phrase as well as the case's own reason.
            EXPECT_NE(error.find("cannot be kept private"), std::string::npos) << error;
        }
    }
}

// A root inside a directory that someone else may write: they could rename the root away and put
// one of their own in its place. The root sits at <tmp>/parent/root; the parent is spoiled.
TEST_F(SecureRootTest, RefusesARootOthersCouldSwapFromAbove)
{
    ASSERT_EQ(geteuid(), 0u) << "the tests change owners";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        const char* reason;  // empty: accepted
    };
    // A parent open to all passes only with the sticky bit, as /tmp has it, because then others
    // cannot rename entries they do not own; owner 0 matches the test's user.
    const Case cases[] = {
        {"a private parent", 0755, 0, ""},
        {"a sticky parent open to all, as /tmp", 01777, 0, ""},
        {"a parent open to all without the sticky bit", 0777, 0,
         "/parent (above the root) is writable by others without the sticky bit (mode 0777)"},
        {"a parent of another user", 0755, kNobody, "/parent (above the root) belongs to uid 65534"},
    };
    const std::string parent = Path("parent");
    const std::string nested = parent + "/root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds the parent and the nested root from scratch, with the fixture's root
        // in force while the old ones are removed.
        zyn::SetRootPath(root_);
        std::filesystem::remove_all(parent);
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(nested.c_str(), 0700), 0);
        zyn::SetRootPath(nested);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        // The parent is spoiled only after EnsureRoot, so the nested root's own layout is already
        // in place and any refusal comes from the parent.
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        ASSERT_EQ(chown(parent.c_str(), c.owner, 0), 0);
        const std::string error = zyn::host::SecureRoot();
        if (*c.reason == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
    // The fixture's root goes back in force for TearDown.
    zyn::SetRootPath(root_);
}

// ---------------------------------------------------------------------------------------------
// Peers of the control socket
// ---------------------------------------------------------------------------------------------

constexpr ULONG kEcho = 0xD9170800;

// Completes every request with success and min(input, output) bytes of information, leaving the
// buffer as it came; with the 4-byte input and 4-byte output of ClientAs, information is 4.
NTSTATUS EchoDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = std::min(in, stack->Parameters.DeviceIoControl.OutputBufferLength);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// How a forked client fared.
enum Outcome { Answered = 0, RefusedByModes = 10, ConnectFailed = 11, ClosedWithoutAnswer = 20,
               // Exit statuses of the forked client. ChildFailed shares its value with
               // RunAsOtherUser's own failure status, so a child that could not take the
               // credentials reads the same as one that failed later.
               ChildFailed = zyn::test::kOtherUserFailed };

class PeerTest : public RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        ASSERT_EQ(geteuid(), 0u) << "the tests drop to other users";
        // The fixture made the root 0700; group members need search permission on it to reach the
        // socket under run/.
        ASSERT_EQ(chmod(root_.c_str(), 0770), 0);  // the group may enter the root
        ASSERT_EQ(zyn::host::SecureRoot(), "");
        ASSERT_EQ(ZynIoCreateDriver(u"AccessTest", &driver_), STATUS_SUCCESS);
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDispatch;
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags |= DO_BUFFERED_IO;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(server_.Start("AccessTest", device_), "");
    }
    void TearDown() override
    {
        server_.Stop();
        IoDeleteDevice(device_);
        ZynIoUnloadDriver(driver_);
        RootFixture::TearDown();
    }

    // Forks a client that takes the given credentials, connects and sends one request. Only
    // system calls run in the child (the parent has threads).
    Outcome ClientAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
    {
        // The address and the request are built in the parent because the child may run only
        // system calls; path.size() + 1 also copies the terminating nul.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = zyn::ControlSocketPath("AccessTest");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The frame holds the magic, the control code, input length 4, output length 4 and then
        // the 4-byte input, in the same order ControlServerTest writes by hand.
        const std::uint32_t frame[5] = {zyn::kRequestMagic, kEcho, 4, 4, 0x12345678};
        const int outcome = zyn::test::RunAsOtherUser(uid, gid, groups, [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                // EACCES means the file modes of run/ or of the socket stopped the connect before
                // the server ever saw it.
                return errno == EACCES ? RefusedByModes : ConnectFailed;
            }
            // A refused peer may find the connection closed before its request is out.
            if (send(fd, frame, sizeof(frame), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(frame))) {
                return errno == EPIPE || errno == ECONNRESET ? ClosedWithoutAnswer : ChildFailed;
            }
            std::uint8_t answer[20];
            ssize_t got = 0;
            // Answered needs all 20 bytes; an end of stream or an error before that counts as
            // closed without answer.
            while (got < static_cast<ssize_t>(sizeof(answer))) {
                ssize_t n = read(fd, answer + got, sizeof(answer) - got);
                if (n <= 0) {
                    return ClosedWithoutAnswer;
                }
                got += n;
            }
            return Answered;
        });
        return static_cast<Outcome>(outcome);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    zyn::ControlServer server_;
};

TEST_F(PeerTest, SocketIsOwnerAndGroupOnly)
{
    struct stat socketInfo, runInfo;
    ASSERT_EQ(stat(zyn::ControlSocketPath("AccessTest").c_str(), &socketInfo), 0);
    ASSERT_EQ(stat(Path("run").c_str(), &runInfo), 0);
    EXPECT_EQ(socketInfo.st_mode & 07777, 0660u);
    EXPECT_EQ(runInfo.st_mode & 07777, 0770u);
}

TEST_F(PeerTest, OwnerAndGroupAreServedOthersAreRefused)
{
    // Group membership counts whether it comes from the primary gid or from a supplementary group;
    // a user with neither is stopped by the 0770 mode of run/ before connecting.
    const struct {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        Outcome outcome;
    } cases[] = {
        {"the owner", 0, 0, {}, Answered},
        {"another user of the root's group", kNobody, 0, {}, Answered},
        {"another user with the group as a supplementary group", kNobody, kNogroup, {kNogroup, 0}, Answered},
        {"another user and group", kNobody, kNogroup, {}, RefusedByModes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ClientAs(c.uid, c.gid, c.groups), c.outcome);
    }
    // RefusedPeers counts only connections the server itself turned away, so it stays 0 when the
    // file modes did all the refusing.
    EXPECT_EQ(server_.RefusedPeers(), 0u) << "the file modes kept the stranger out";
}

// Where the modes were loosened, the peer's credentials still keep a stranger out, and the
// refusal is logged with who it was.
TEST_F(PeerTest, StrangerIsRefusedByCredentialsAndLogged)
{
    // With the root, run/ and the socket open to all, connect succeeds, and only the server's
    // check of the peer's uid and gid can refuse.
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(Path("run").c_str(), 0777), 0);
    ASSERT_EQ(chmod(zyn::ControlSocketPath("AccessTest").c_str(), 0666), 0);
    testing::internal::CaptureStderr();
    Outcome stranger = ClientAs(kNobody, kNogroup, {});
    std::string log = testing::internal::GetCapturedStderr();
    // The server closes the refused connection, so the child's send or read fails.
    EXPECT_EQ(stranger, ClosedWithoutAnswer);
    EXPECT_EQ(server_.RefusedPeers(), 1u);
    EXPECT_NE(log.find("refused a control connection from uid 65534 gid 65534"), std::string::npos) << log;
    EXPECT_EQ(ClientAs(kNobody, 0, {}), Answered) << "the group is still served";
}

}  // namespace
