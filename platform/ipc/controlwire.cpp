/*
 * Implements the control-socket framing: each request or answer is a 16-byte header of four
 * little-endian 32-bit words, then a body. PutU32 and GetU32 work one byte at a time, so the
 * host's byte order plays no part. Readers check the magic and the length bounds before they size
 * or read the body, so a bad header stops after 16 bytes. Writers build each frame in one buffer
 * and pass it to WriteFull. ReadFull and WriteFull loop over short transfers and EINTR, and
 * ConnectControlSocket opens a stream socket on the path that ControlSocketPath derives from a
 * link name.
 */
#include "zyn/controlwire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zyn/root.h"

namespace zyn {
namespace {

// Stores v least significant byte first: 0x11223344 becomes the bytes 44 33 22 11.
void PutU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool WriteFrame(int fd, const std::uint8_t (&header)[16], const std::vector<std::uint8_t>& body)
{
    // One buffer, so a frame goes out in one write where the socket allows.
    std::vector<std::uint8_t> frame(sizeof(header) + body.size());
    std::memcpy(frame.data(), header, sizeof(header));
    if (!body.empty()) {
        std::memcpy(frame.data() + sizeof(header), body.data(), body.size());
    }
    // An empty body still sends the 16-byte header by itself.
    return WriteFull(fd, frame.data(), frame.size());
}

}  // namespace

// The link name is concatenated as given: "ZynCache" becomes RootFile("run/ZynCache.sock"), with
// no check of its characters.
std::string ControlSocketPath(const std::string& linkName) { return RootFile("run/" + linkName + ".sock"); }

bool ReadFull(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        // An interrupted read is retried; n == 0 is end of stream and fails like any error, even
        // when part of the buffer was already filled.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFull(int fd, const void* buffer, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE; a descriptor that is
        // not a socket falls back to write, which has no such flag.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            n = write(fd, p, size);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadRequest(int fd, ControlRequest& request)
{
    std::uint8_t header[16];
    if (!ReadFull(fd, header, sizeof(header)) || GetU32(header) != kRequestMagic) {
        return false;
    }
    std::uint32_t inputLength = GetU32(header + 8);
    std::uint32_t outputLength = GetU32(header + 12);
    // The bounds are checked before resize, so a header that announces a huge input allocates
    // nothing, and request is unchanged on every failure up to here.
    if (inputLength > kMaxInput || outputLength > kMaxOutput) {
        return false;
    }
    request.code = GetU32(header + 4);
    request.outputLength = outputLength;
    request.input.resize(inputLength);
    // With inputLength 0 no read is made; if the body read fails, request has already been partly
    // filled.
    return inputLength == 0 || ReadFull(fd, request.input.data(), inputLength);
}

bool WriteRequest(int fd, const ControlRequest& request)
{
    // Because input size is at most kMaxInput, the 32-bit cast below cannot truncate.
    if (request.input.size() > kMaxInput || request.outputLength > kMaxOutput) {
        return false;
    }
    std::uint8_t header[16];
    PutU32(header, kRequestMagic);
    PutU32(header + 4, request.code);
    PutU32(header + 8, static_cast<std::uint32_t>(request.input.size()));
    PutU32(header + 12, request.outputLength);
    return WriteFrame(fd, header, request.input);
}

bool ReadAnswer(int fd, ControlAnswer& answer, std::uint32_t maxOutput)
{
    std::uint8_t header[16];
    if (!ReadFull(fd, header, sizeof(header)) || GetU32(header) != kAnswerMagic) {
        return false;
    }
    std::uint32_t outputLength = GetU32(header + 12);
    // Two bounds apply, the caller's maxOutput and kMaxOutput: an 8-byte answer read with
    // maxOutput 4 fails before any body byte is read.
    if (outputLength > maxOutput || outputLength > kMaxOutput) {
        return false;
    }
    // The status travels as the raw bits of a signed 32-bit value, so a negative NT status comes
    // back unchanged.
    answer.status = static_cast<std::int32_t>(GetU32(header + 4));
    answer.information = GetU32(header + 8);
    answer.output.resize(outputLength);
    return outputLength == 0 || ReadFull(fd, answer.output.data(), outputLength);
}

bool WriteAnswer(int fd, const ControlAnswer& answer)
{
    std::uint8_t header[16];
    PutU32(header, kAnswerMagic);
    PutU32(header + 4, static_cast<std::uint32_t>(answer.status));
    PutU32(header + 8, answer.information);
    // No bound is checked on this side; the reader's kMaxOutput and maxOutput checks are what
    // limit an answer.
    PutU32(header + 12, static_cast<std::uint32_t>(answer.output.size()));
    return WriteFrame(fd, header, answer.output);
}

int ConnectControlSocket(const std::string& linkName)
{
    std::string path = ControlSocketPath(linkName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL, so the 108-byte Linux sun_path holds at
    // most 107 characters.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // close may change errno, so the connect error is saved and restored for the caller.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace zyn
