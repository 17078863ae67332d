// Listening sockets and the connections they accept.
#include "nbd/nbdserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "controlserver.h"
#include "nbd/connection.h"

namespace zyn::nbd {

// Stop returns at once if it has already run, so an explicit Stop before destruction does no harm.
Server::~Server()
{
    Stop();
}

std::string Server::ListenUnix(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the terminating NUL, so a path exactly as long as the array is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        return "socket path too long: " + path;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    // bind fails on an existing file, so an old socket at the path is removed first. A missing
    // file is no error here.
    unlink(path.c_str());
    // Owner and group only, from the moment the socket exists.
    const mode_t old = umask(0117);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // umask applies to the whole process, so it is put back right after bind.
    umask(old);
    if (bound != 0 || listen(fd, 64) != 0) {
        const std::string error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return error;
    }
    struct stat info;
    // chmod sets 0660 whatever the umask was. stat records the owner and group that Accept checks
    // Unix peers against.
    if (chmod(path.c_str(), 0660) != 0 || stat(path.c_str(), &info) != 0) {
        const std::string error = "cannot secure " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return error;
    }
    ownerUid_ = info.st_uid;
    ownerGid_ = info.st_gid;
    listeners_.push_back(fd);
    unixListener_ = fd;
    unixPath_ = path;
    return std::string();
}

std::string Server::ListenTcp(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    const int on = 1;
    // Lets a restarted server bind a port that still has connections in TIME_WAIT; a failure here
    // is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    socklen_t length = sizeof(address);
    // With port 0 the kernel picks a free port, and getsockname reads back the one chosen.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return error;
    }
    tcpPort_ = ntohs(address.sin_port);
    listeners_.push_back(fd);
    return std::string();
}

void Server::Start()
{
    int wake[2];
    // Without the pipe no acceptor starts and started_ stays false, so Stop has no threads to wake
    // or join.
    if (pipe2(wake, O_CLOEXEC) != 0) {
        return;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    started_ = true;
    for (int listener : listeners_) {
        // One thread per listener. Each uses this, so Stop must join them all before the Server
        // goes away.
        acceptors_.emplace_back([this, listener] { Accept(listener); });
    }
}

void Server::Accept(int listener)
{
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake byte is never read out of the pipe, so it stays readable and wakes every
        // acceptor, not only the first.
        if (stopping_ || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept, such as a peer that left before it was taken, only skips to the
            // next wait.
            continue;
        }
        // Unix peers are known by their credentials: strangers go before the greeting. TCP
        // peers carry none (the listener is loopback only).
        if (listener == unixListener_ && !PeerIsOwnerOrGroup(fd, ownerUid_, ownerGid_)) {
            std::fprintf(stderr, "zyncached: refused an NBD connection from %s on %s\n", PeerCredentials(fd).c_str(),
                         unixPath_.c_str());
            refusedPeers_.fetch_add(1);
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // fails harmlessly on Unix sockets
        auto connection = std::make_shared<Connection>(fd);
        // Finished connections are dropped on each accept, so the list does not grow with closed
        // clients.
        Reap(false);
        std::lock_guard<std::mutex> guard(lock_);
        // stopping_ may have been set while this connection was being accepted. Checked under the
        // lock, the new connection is then shut down instead of being added.
        if (stopping_) {
            connection->Shutdown();
            connection.reset();
            return;
        }
        connections_.push_back(connection);
        connection->Start();
    }
}

// Removes the finished connections from the list (or all of them) under the lock, then shuts them
// down and releases them outside it. Waiting on their threads therefore never blocks Accept or
// Connections.
void Server::Reap(bool all)
{
    std::list<std::shared_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->Finished()) {
                ended.push_back(*it);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : ended) {
        if (all) {
            connection->Shutdown();
        }
    }
    ended.clear();  // each waits for its reader thread
}

std::size_t Server::Connections()
{
    // Reaping first means connections that have ended are not counted.
    Reap(false);
    std::lock_guard<std::mutex> guard(lock_);
    return connections_.size();
}

void Server::Stop()
{
    // exchange lets only the first call do the work; later calls and the destructor return at
    // once.
    if (stopping_.exchange(true)) {
        return;
    }
    if (started_) {
        const char byte = 1;
        (void)!write(wakeWrite_, &byte, 1);
        // The acceptors are joined before Reap(true), so no connection can be added once the list
        // has been emptied.
        for (auto& thread : acceptors_) {
            thread.join();
        }
        acceptors_.clear();
    }
    Reap(true);
    for (int fd : listeners_) {
        close(fd);
    }
    listeners_.clear();
    // The socket file is removed, so a later ListenUnix on the same path finds none.
    if (!unixPath_.empty()) {
        unlink(unixPath_.c_str());
    }
    if (wakeRead_ >= 0) {
        close(wakeRead_);
        close(wakeWrite_);
    }
}

}  // namespace zyn::nbd
