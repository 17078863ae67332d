// Device control over the driver host's control socket.
#include <cerrno>
#include <cstring>

#include "handles.h"
#include "zyn/controlwire.h"

using namespace zynwin;

namespace {

// The call never completes work later (overlapped is ignored), so an answer with this pending
// status is reported as a failure below even though it is not negative.
constexpr NTSTATUS_CODE kStatusPending = 0x00000103;

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped)
{
    (void)overlapped;
    HandleObject* object = FromHandle(device, HandleKind::Device);
    if (object == nullptr) {
        return FALSE;
    }
    // A null buffer is allowed only with a zero size, and both sizes are capped by the wire limits
    // before anything is sent.
    if ((inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0) ||
        inBufferSize > zyn::kMaxInput || outBufferSize > zyn::kMaxOutput) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    zyn::ControlRequest request;
    request.code = ioControlCode;
    request.input.assign(static_cast<const std::uint8_t*>(inBuffer),
                         static_cast<const std::uint8_t*>(inBuffer) + inBufferSize);
    request.outputLength = outBufferSize;
    zyn::ControlAnswer answer;
    {
        // Holding the handle's lock across the write and the read keeps each answer paired with
        // its own request when threads share one handle.
        std::lock_guard<std::mutex> guard(object->Lock);
        if (!zyn::WriteRequest(object->Fd, request) || !zyn::ReadAnswer(object->Fd, answer, outBufferSize)) {
            // The host went away or broke the frame: the device is gone for this handle.
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
    }
    // The copy relies on answer.output holding at most outBufferSize bytes.
    if (!answer.output.empty()) {
        std::memcpy(outBuffer, answer.output.data(), answer.output.size());
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = answer.information;
    }
    // Output and the byte count are already delivered by now, so a failing status still leaves
    // them for the caller.
    if (answer.status < 0 || answer.status == kStatusPending) {
        SetLastError(RtlNtStatusToDosError(answer.status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
