// Fuzzes one NBD connection of the server, handshake and requests: the input is the whole byte
// stream a client sends, after which the client half-closes. The server has one 1 MB export
// "disk" over the filter stand-ins with no cache loaded, so requests reach the disk below.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filters/filters.h"
#include "nbd/connection.h"
#include "zyn/root.h"

namespace {

std::string g_dir;  // the directory of this process: machine root and disk image

void TearDown()
{
    zyn::filters::UnloadFilters();
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

void SetUp()
{
    char pattern[] = "/tmp/zyn_fuzz_nbdXXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    g_dir = pattern;
    zyn::SetRootPath(g_dir + "/root");
    if (!zyn::EnsureRoot().empty()) {
        std::abort();
    }
    {
        std::ofstream image(g_dir + "/disk.img", std::ios::binary);
        std::vector<char> zeros(1u << 20, 0);
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    if (!NT_SUCCESS(zyn::filters::LoadFilters()) || !zyn::filters::AddExport({"disk", g_dir + "/disk.img"}).empty()) {
        std::abort();
    }
    std::atexit(TearDown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (SetUp(), true);
    (void)ready;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    // The client side drains every reply so the server's writer never blocks.
    std::thread drain([fd = fds[1]] {
        char buffer[65536];
        while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    {
        zyn::nbd::Connection connection(fds[0]);
        connection.Start();
        // A server that stops reading must not block the client's writes for good: they run
        // on their own thread, ended by the shutdown below.
        std::thread send([fd = fds[1], data, size] {
            zyn::nbd::WriteFully(fd, data, size);
            shutdown(fd, SHUT_WR);
        });
        connection.Join();
        shutdown(fds[1], SHUT_RDWR);
        send.join();
    }
    drain.join();
    close(fds[1]);
    return 0;
}
