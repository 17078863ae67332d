// The control socket: how a device-control request crosses from a user-mode process to the
// driver host, and how the answer comes back.
//
// A device's symbolic link \DosDevices\<Name> is reachable as the Unix socket
// <root>/run/<Name>.sock (ControlSocketPath). One connection carries any number of requests, one
// at a time:
//
//   request:  u32 magic 'ZYNQ', u32 control code, u32 input length, u32 output length, input bytes
//   answer:   u32 magic 'ZYNA', s32 NT status, u32 information, u32 output bytes that follow, bytes
//
// All numbers are little-endian. Lengths are bounded (kMaxInput, kMaxOutput); a frame that
// exceeds them, carries a wrong magic or is cut short ends the connection without an answer, and
// changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyn {

inline constexpr std::uint32_t kRequestMagic = 0x5A594E51;  // "ZYNQ"
inline constexpr std::uint32_t kAnswerMagic = 0x5A594E41;   // "ZYNA"
inline constexpr std::uint32_t kMaxInput = 1u << 20;
inline constexpr std::uint32_t kMaxOutput = 16u << 20;

struct ControlRequest {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength = 0;
};

struct ControlAnswer {
    std::int32_t status = 0;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> output;  // at most the request's output length
};

// The socket of a device link name ("ZynCache") in the root in force.
std::string ControlSocketPath(const std::string& linkName);

// Reads exactly size bytes; false on end of stream or error.
bool ReadFull(int fd, void* buffer, std::size_t size);
// Writes exactly size bytes; false on error.
bool WriteFull(int fd, const void* buffer, std::size_t size);

// Reads one request; false when the stream ended or the frame is malformed (the caller closes).
bool ReadRequest(int fd, ControlRequest& request);
bool WriteRequest(int fd, const ControlRequest& request);
// Reads one answer; false when the stream ended or the frame is malformed or longer than
// maxOutput.
bool ReadAnswer(int fd, ControlAnswer& answer, std::uint32_t maxOutput);
bool WriteAnswer(int fd, const ControlAnswer& answer);

// Connects to a device's socket; answers the descriptor, or -1 with errno set.
int ConnectControlSocket(const std::string& linkName);

}  // namespace zyn
