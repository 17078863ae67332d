// The fake control device: a driver object whose device-control dispatch records the request
// and answers from the test's responder, served through the host's control server.
#include "fakedriver.h"

#include <cstring>
#include <mutex>

#include "controlserver.h"
#include "km/kernel.h"

namespace ifctest {

// Holds everything the dispatch and the test share. Lock guards Respond and Requests, which the
// dispatch touches on the server's side while the test reads them.
struct FakeDriver::State {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    zyn::ControlServer Server;
    mutable std::mutex Lock;
    Responder Respond;
    std::vector<Request> Requests;
};

namespace {

// The dispatch receives only the device and the request, so it reaches the serving fake through
// this pointer. Start sets it, and Stop clears it only while it still points at its own state.
FakeDriver::State* g_state = nullptr;  // the one fake served at a time
std::mutex g_stateLock;

}  // namespace

// Friend-free access: the dispatch reaches the state through g_state.
static NTSTATUS FakeDispatch(PDEVICE_OBJECT, PIRP irp);

FakeDriver::FakeDriver() : state_(new State) {}

FakeDriver::~FakeDriver() { Stop(); }

// Sets the dispatch before the device exists and publishes g_state before the server starts, so
// the first request finds the state. Returns the first failure; objects made before that failure
// are released by Stop.
std::string FakeDriver::Start(Responder responder)
{
    state_->Respond = std::move(responder);
    if (ZynIoCreateDriver(u"ZynCacheFake", &state_->Driver) != STATUS_SUCCESS) {
        return "cannot create the driver object";
    }
    state_->Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FakeDispatch;
    if (IoCreateDevice(state_->Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &state_->Device) != STATUS_SUCCESS) {
        return "cannot create the device";
    }
    // With buffered I/O the dispatch gets one system buffer that holds the input and then receives
    // the output.
    state_->Device->Flags |= DO_BUFFERED_IO;
    state_->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        g_state = state_.get();
    }
    return state_->Server.Start("ZynCache", state_->Device);
}

void FakeDriver::Stop()
{
    // The server stops first so that no request is dispatched into a device being deleted. Setting
    // the pointers to null makes a second call do nothing.
    state_->Server.Stop();
    if (state_->Device != nullptr) {
        IoDeleteDevice(state_->Device);
        state_->Device = nullptr;
    }
    if (state_->Driver != nullptr) {
        ZynIoUnloadDriver(state_->Driver);
        state_->Driver = nullptr;
    }
    std::lock_guard<std::mutex> guard(g_stateLock);
    if (g_state == state_.get()) {
        g_state = nullptr;
    }
}

std::vector<Request> FakeDriver::Requests() const
{
    std::lock_guard<std::mutex> guard(state_->Lock);
    return state_->Requests;
}

void FakeDriver::ClearRequests()
{
    std::lock_guard<std::mutex> guard(state_->Lock);
    state_->Requests.clear();
}

static NTSTATUS FakeDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Request request;
    request.code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    // The input is copied out first because the answer is written over the same buffer.
    request.input.assign(buffer, buffer + inputLength);
    Responder respond;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        std::lock_guard<std::mutex> inner(g_state->Lock);
        g_state->Requests.push_back(request);
        respond = g_state->Respond;
    }
    // The responder runs after both locks are released, so it may call Requests without
    // deadlocking.
    Answer answer = respond ? respond(request) : Answer{};
    if (answer.output.size() > request.outputLength) {
        answer.output.resize(request.outputLength);
    }
    if (!answer.output.empty()) {
        std::memcpy(buffer, answer.output.data(), answer.output.size());
    }
    irp->IoStatus.Status = answer.status;
    // An information of -1 reports the bytes written; any other value passes through as given, for
    // example the needed size beside STATUS_BUFFER_TOO_SMALL with no output.
    irp->IoStatus.Information = answer.information >= 0 ? static_cast<ULONG_PTR>(answer.information)
                                                        : answer.output.size();
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer.status;
}

}  // namespace ifctest
