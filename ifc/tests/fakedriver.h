// A fake ZynCache control device for the client library's tests: the host's control server
// serves \\.\ZynCache of the machine root in force, every request is recorded, and a responder
// given by the test answers it. Kept apart from the kernel headers so tests include only the
// Win32 layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ifctest {

inline constexpr std::int32_t kStatusSuccess = 0;
inline constexpr std::int32_t kStatusBufferTooSmall = static_cast<std::int32_t>(0xC0000023);
inline constexpr std::int32_t kStatusInvalidDeviceRequest = static_cast<std::int32_t>(0xC0000010);
inline constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000D);

struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength = 0;
};

struct Answer {
    std::int32_t status = kStatusSuccess;
    std::vector<std::uint8_t> output;  // cut to the request's output length
    std::int64_t information = -1;     // -1: the output's size
};

using Responder = std::function<Answer(const Request&)>;

class FakeDriver {
public:
    FakeDriver();
    ~FakeDriver();
    // Serves the device with a responder; answers an empty string or an error.
    std::string Start(Responder responder);
    // Stops serving; safe to call twice.
    void Stop();
    // The requests received so far, in order.
    std::vector<Request> Requests() const;
    void ClearRequests();

    struct State;  // the driver object, device, server and records

private:
    std::unique_ptr<State> state_;
};

}  // namespace ifctest
