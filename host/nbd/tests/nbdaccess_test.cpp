// Who may reach the NBD server: its Unix socket serves only the socket's owner and group (and
// root), by file modes and by the peer's credentials; a stranger is disconnected before the
// greeting and logged. The loopback TCP listener has no credentials to check and serves anyone.
// Clients of other users are forked children that drop to another uid and gid (the tests run as
// root).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nbd/nbdserver.h"
#include "tests/otheruser.h"

namespace zyn::nbd {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr std::size_t kGreetingBytes = 18;  // init magic, option magic, handshake flags

// How a forked client fared.
enum Outcome { Greeted = 0, RefusedByModes = 10, ConnectFailed = 11, ClosedWithoutGreeting = 20,
               ChildFailed = zyn::test::kOtherUserFailed };

class NbdAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the tests drop to other users";
        char pattern[] = "/tmp/zyn-nbdaccess.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);  // as run/ is: the group may enter
        path_ = dir_ + "/nbd.sock";
        ASSERT_EQ(server_.ListenUnix(path_), "");
        ASSERT_EQ(server_.ListenTcp(0), "");
        server_.Start();
    }
    void TearDown() override
    {
        server_.Stop();
        std::filesystem::remove_all(dir_);
    }

    // Forks a client that takes the given credentials, connects (to the Unix socket, or to the
    // TCP port) and reads the server's greeting. Only system calls run in the child (the parent
    // has threads).
    Outcome ClientAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, bool tcp = false)
    {
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, path_.c_str(), path_.size() + 1);
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(static_cast<std::uint16_t>(server_.TcpPort()));
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int outcome = zyn::test::RunAsOtherUser(uid, gid, groups, [&] {
            int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
            int connected = tcp ? connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback))
                                : connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
            if (connected != 0) {
                return errno == EACCES ? RefusedByModes : ConnectFailed;
            }
            char greeting[kGreetingBytes];
            std::size_t got = 0;
            while (got < sizeof(greeting)) {
                ssize_t n = read(fd, greeting + got, sizeof(greeting) - got);
                if (n <= 0) {
                    return ClosedWithoutGreeting;
                }
                got += static_cast<std::size_t>(n);
            }
            return std::memcmp(greeting, "NBDMAGIC", 8) == 0 ? Greeted : ChildFailed;
        });
        return static_cast<Outcome>(outcome);
    }

    std::string dir_;
    std::string path_;
    Server server_;
};

TEST_F(NbdAccessTest, SocketIsOwnerAndGroupOnly)
{
    struct stat info;
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(NbdAccessTest, OwnerAndGroupAreServedOthersAreRefused)
{
    const struct {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        Outcome outcome;
    } cases[] = {
        {"the owner", 0, 0, {}, Greeted},
        {"another user of the socket's group", kNobody, 0, {}, Greeted},
        {"another user with the group as a supplementary group", kNobody, kNogroup, {kNogroup, 0}, Greeted},
        {"another user and group", kNobody, kNogroup, {}, RefusedByModes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ClientAs(c.uid, c.gid, c.groups), c.outcome);
    }
    EXPECT_EQ(server_.RefusedPeers(), 0u) << "the file modes kept the stranger out";
}

// Where the modes were loosened (or the socket lives in an open directory), the peer's
// credentials still keep a stranger out, before the greeting, and the refusal names who it was.
TEST_F(NbdAccessTest, StrangerIsRefusedByCredentialsAndLogged)
{
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    testing::internal::CaptureStderr();
    Outcome stranger = ClientAs(kNobody, kNogroup, {});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stranger, ClosedWithoutGreeting);
    EXPECT_EQ(server_.RefusedPeers(), 1u);
    EXPECT_NE(log.find("refused an NBD connection from uid 65534 gid 65534 (pid "), std::string::npos) << log;
    EXPECT_NE(log.find(" on " + path_), std::string::npos) << log;
    EXPECT_EQ(ClientAs(kNobody, 0, {}), Greeted) << "the group is still served";
    EXPECT_EQ(server_.RefusedPeers(), 1u);
}

// TCP carries no credentials: the loopback listener serves every local user, and a check meant
// for the Unix socket must not turn them all away.
TEST_F(NbdAccessTest, LoopbackTcpServesAnyLocalUser)
{
    ASSERT_NE(server_.TcpPort(), 0);
    EXPECT_EQ(ClientAs(0, 0, {}, true), Greeted);
    EXPECT_EQ(ClientAs(kNobody, kNogroup, {}, true), Greeted);
    EXPECT_EQ(server_.RefusedPeers(), 0u);
}

}  // namespace
}  // namespace zyn::nbd
