/*
 * Serves a device object to local user-mode processes over a Unix stream socket. Start binds and
 * listens on the socket, records its owner uid and gid, references the device and runs AcceptLoop
 * on its own thread. AcceptLoop checks each peer's credentials, adds accepted descriptors to
 * connections_ under lock_ and hands each one to a detached Serve thread. Serve turns every
 * request frame into a device-control request through SendDeviceControl and writes the answer
 * back; on leaving it removes its descriptor and signals idle_ once none remain. Stop undoes Start
 * in reverse: acceptor first, then the connections, then the socket file and the device reference.
 */
#include "controlserver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "km/kernel.h"
#include "zyn/controlwire.h"
#include "zyn/root.h"

namespace zyn {

// Builds a synchronous device-control request whose event and status block live on this stack;
// FALSE selects IRP_MJ_DEVICE_CONTROL rather than the internal variant.
NTSTATUS SendDeviceControl(PDEVICE_OBJECT device, ULONG code, const void* input, ULONG inputLength, void* output,
                           ULONG outputLength, ULONG_PTR* information)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength, output,
                                             outputLength, FALSE, &done, &status);
    // Information is zeroed on this path too, so the caller never reads a stale value.
    if (irp == nullptr) {
        *information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS result = IoCallDriver(device, irp);
    // After STATUS_PENDING the status block is filled only when the event is set, and waiting also
    // keeps the stack-held event and block alive until completion writes them.
    if (result == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result = status.Status;
    }
    *information = status.Information;
    return result;
}

ControlServer::~ControlServer() { Stop(); }

std::string ControlServer::Start(const std::string& linkName, PDEVICE_OBJECT device)
{
    path_ = ControlSocketPath(linkName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL: with a 108-byte sun_path a 108-byte path is
    // refused and the limit reported is 107.
    if (path_.size() >= sizeof(address.sun_path)) {
        return "control socket path too long (" + std::to_string(path_.size()) + " bytes, limit " +
               std::to_string(sizeof(address.sun_path) - 1) + "): " + path_;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "cannot create the control socket: " + std::string(std::strerror(errno));
    }
    // A socket file left at the path would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    // The socket is made private before anyone can reach it.
    mode_t old = umask(0117);
    // With umask 0117 the file is created with at most 0660, and umask is restored at once because
    // it is process-wide.
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(old);
    if (bound != 0 || listen(fd, 64) != 0) {
        std::string error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        close(fd);
        return error;
    }
    struct stat socketInfo;
    // chmod sets 0660 whatever the umask left, and stat reads the owner and group that PeerAllowed
    // compares against; on failure the bound socket file is removed as well.
    if (chmod(path_.c_str(), 0660) != 0 || stat(path_.c_str(), &socketInfo) != 0) {
        std::string error = "cannot secure " + path_ + ": " + std::strerror(errno);
        close(fd);
        unlink(path_.c_str());
        return error;
    }
    ownerUid_ = socketInfo.st_uid;
    ownerGid_ = socketInfo.st_gid;
    // The reference keeps the device object alive while Serve threads send to it; Stop drops it.
    ObReferenceObject(device);
    device_ = device;
    listener_ = fd;
    // Reset so a server started again after Stop accepts connections.
    stopping_ = false;
    acceptor_ = std::thread(&ControlServer::AcceptLoop, this);
    return {};
}

void ControlServer::Stop()
{
    // A negative listener means never started or already stopped, which makes a second call do
    // nothing.
    if (listener_ < 0) {
        return;
    }
    stopping_ = true;
    // shutdown wakes accept4 in the acceptor, which then sees stopping_ and returns; the join
    // comes before close so the descriptor cannot be reused while accept4 still uses it.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    listener_ = -1;
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Each shutdown makes that Serve's next peek or write fail; a request already inside
        // SendDeviceControl finishes first.
        for (int fd : connections_) {
            shutdown(fd, SHUT_RDWR);
        }
        idle_.wait(guard, [this] { return connections_.empty(); });
    }
    unlink(path_.c_str());
    // Dropped only after every Serve thread has left, so none can still use device_.
    ObDereferenceObject(device_);
    device_ = nullptr;
}

bool PeerIsOwnerOrGroup(int fd, unsigned ownerUid, unsigned ownerGid)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    // Root, the owner and the owner's primary group pass without the group query.
    if (peer.uid == 0 || peer.uid == ownerUid || peer.gid == ownerGid) {
        return true;
    }
    // A member of the group through a supplementary group.
    std::vector<gid_t> groups(64);
    // Room for 64 groups first; on ERANGE the kernel reports the bytes needed in size, the buffer
    // grows and is read again.
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE) {
            return false;
        }
        groups.resize(size / sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
            return false;
        }
    }
    // size now holds the bytes written: 12 bytes with a 4-byte gid_t leaves 3 groups.
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(ownerGid)) != groups.end();
}

std::string PeerCredentials(int fd)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return "an unknown peer (" + std::string(std::strerror(errno)) + ")";
    }
    return "uid " + std::to_string(peer.uid) + " gid " + std::to_string(peer.gid) + " (pid " +
           std::to_string(peer.pid) + ")";
}

bool ControlServer::PeerAllowed(int fd) { return PeerIsOwnerOrGroup(fd, ownerUid_, ownerGid_); }

void ControlServer::AcceptLoop()
{
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED are retried; any other error, or any error once stopping_ is
            // set, ends the loop.
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) {
                return;
            }
            continue;
        }
        if (!PeerAllowed(fd)) {
            std::fprintf(stderr, "zyncached: refused a control connection from %s on %s\n",
                         PeerCredentials(fd).c_str(), path_.c_str());
            refusedPeers_.fetch_add(1);
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // Checked under lock_, so a connection accepted while stopping is closed instead of added.
        if (stopping_) {
            close(fd);
            return;
        }
        connections_.push_back(fd);
        // The descriptor is listed before its thread starts, so Serve's removal always finds it.
        std::thread(&ControlServer::Serve, this, fd).detach();
    }
}

void ControlServer::Serve(int fd)
{
    ControlRequest request;
    std::vector<std::uint8_t> output;
    for (;;) {
        std::uint8_t probe;
        // Peeking one byte tells a clean close between frames (recv answers 0) from a frame cut
        // short, which ReadRequest reports as malformed.
        if (recv(fd, &probe, 1, MSG_PEEK) <= 0) {
            break;  // the peer closed the connection
        }
        if (!ReadRequest(fd, request)) {
            // A frame that lies about its lengths or is cut short: the connection ends here.
            malformedFrames_.fetch_add(1);
            std::fprintf(stderr, "zyncached: closed a control connection on %s: malformed frame\n", path_.c_str());
            break;
        }
        // The buffer is zero-filled to the requested length.
        output.assign(request.outputLength, 0);
        ULONG_PTR information = 0;
        NTSTATUS status =
            SendDeviceControl(device_, request.code, request.input.data(), static_cast<ULONG>(request.input.size()),
                              output.data(), request.outputLength, &information);
        ControlAnswer answer;
        answer.status = status;
        answer.information = static_cast<std::uint32_t>(information);
        // Buffered output comes back unless the request failed with an error status.
        if ((static_cast<std::uint32_t>(status) >> 30) != 3) {
            // The clamp keeps a driver that reports more than the buffer from sending bytes past
            // it.
            output.resize(std::min<std::size_t>(information, request.outputLength));
            answer.output = output;
        }
        if (!WriteAnswer(fd, answer)) {
            break;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
    close(fd);
    // Stop's wait is for an empty list, so only the last leaving connection needs to wake it.
    if (connections_.empty()) {
        idle_.notify_all();
    }
}

}  // namespace zyn
