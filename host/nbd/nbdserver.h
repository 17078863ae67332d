// The NBD server of the driver host: clients reach the exports of the disk filter through it.
//
// Fixed newstyle handshake with NBD_OPT_GO, INFO, LIST, EXPORT_NAME and ABORT (other options are
// answered NBD_REP_ERR_UNSUP); simple replies. Each connection has a reader thread (requests
// are handed to the filter as they arrive), a writer thread (each reply is written whole, in the
// order requests complete) and a worker for flushes and FUA writes, so replies go out of order.
// A request over 32 MB, a bad magic or a client that vanishes ends the connection; the others go
// on. Stop() ends every connection after its requests in flight have completed.
//
// The Unix socket is made with mode 0660 and serves only root, its owner and members of its
// group (by the peer's credentials); anyone else is disconnected before the greeting and logged
// on stderr. The TCP listener is bound to loopback and has no such check: every local user can
// reach it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyn::nbd {

class Connection;

class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Listens on a Unix socket at path (an old socket file there is replaced), mode 0660, for its
    // owner and group; error text or "".
    std::string ListenUnix(const std::string& path);
    // Listens on 127.0.0.1:port (0: any free port, see TcpPort); error text or "".
    std::string ListenTcp(int port);
    // The TCP port listened on, 0 when none.
    int TcpPort() const { return tcpPort_; }
    // Starts accepting on every listening socket.
    void Start();
    // Stops accepting, ends every connection and waits for their requests; removes the socket file.
    void Stop();
    // Connections open now (for tests).
    std::size_t Connections();
    // Unix connections refused for their peer's credentials.
    unsigned RefusedPeers() const { return refusedPeers_.load(); }

private:
    void Accept(int listener);
    void Reap(bool all);

    std::vector<int> listeners_;
    std::string unixPath_;
    int unixListener_ = -1;
    unsigned ownerUid_ = 0;  // the Unix socket's owner and group: the peers served, besides uid 0
    unsigned ownerGid_ = 0;
    int tcpPort_ = 0;
    int wakeRead_ = -1;   // a pipe that wakes the accept threads on Stop
    int wakeWrite_ = -1;
    std::vector<std::thread> acceptors_;
    std::mutex lock_;     // guards connections_
    std::list<std::shared_ptr<Connection>> connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> refusedPeers_{0};
    bool started_ = false;
};

}  // namespace zyn::nbd
