// The control socket of a device link: user-mode processes connect to <root>/run/<Link>.sock and
// send device-control frames, which the host turns into device-control requests to the device
// at PASSIVE_LEVEL on the connection's own thread.
//
// The socket is private to the root's owner and group (mode 0660 in a 0770 run/ directory), and
// a peer that is neither the socket's owner, nor root, nor a member of its group (primary or
// supplementary) is refused and the refusal logged, even where the file modes were loosened. A malformed frame closes
// that connection and changes nothing; other connections go on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "km/io.h"

namespace zyn {

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens for the link (\DosDevices\<linkName>) and serves requests to device, which the
    // server references until Stop. Answers an empty string or an error naming the socket.
    std::string Start(const std::string& linkName, PDEVICE_OBJECT device);
    // Closes the socket, ends every connection (waiting for requests in progress) and removes
    // the socket file. Safe to call twice.
    void Stop();
    // Connections refused for their peer's credentials, and frames refused as malformed.
    unsigned RefusedPeers() const { return refusedPeers_.load(); }
    unsigned MalformedFrames() const { return malformedFrames_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);
    bool PeerAllowed(int fd);

    std::string path_;
    unsigned ownerUid_ = 0;  // the socket's owner and group: the peers served, besides uid 0
    unsigned ownerGid_ = 0;
    int listener_ = -1;
    PDEVICE_OBJECT device_ = nullptr;
    std::thread acceptor_;
    std::mutex lock_;  // guards connections_
    std::condition_variable idle_;  // signalled when connections_ becomes empty
    std::vector<int> connections_;  // open connections, each served by a detached thread
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> refusedPeers_{0};
    std::atomic<unsigned> malformedFrames_{0};
};

// Whether the process at the other end of the Unix socket fd may use a socket of ownerUid and
// ownerGid: root, that user, or a member of that group (primary or supplementary).
bool PeerIsOwnerOrGroup(int fd, unsigned ownerUid, unsigned ownerGid);
// Who is at the other end of the Unix socket fd, for the log: "uid U gid G (pid P)".
std::string PeerCredentials(int fd);

// Sends one device-control request to device and waits for it: the I/O manager's buffered
// semantics (input copied in, output copied back unless the status is an error). Answers the
// status; *information is the request's information field; output receives
// min(information, outputLength) bytes.
NTSTATUS SendDeviceControl(PDEVICE_OBJECT device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information);

}  // namespace zyn
