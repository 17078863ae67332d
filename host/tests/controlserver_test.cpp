/*
 * Tests the control server against a small driver: requests on one connection are answered in
 * turn, and an error comes back with its status and information but no output. A malformed frame
 * closes only its own connection, the socket is 0660, and Stop finishes even with idle clients
 * still connected. The fixture loads a driver whose device-control handler reverses its input,
 * opens a device on it and starts the server under the name EchoTest in a fresh root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "controlserver.h"
#include "km/kernel.h"
#include "zyn/controlwire.h"
#include "zyn/root.h"

namespace {

constexpr ULONG kEcho = 0xD9170800;      // answers the input reversed
constexpr ULONG kTooSmall = 0xD9170804;  // answers STATUS_BUFFER_TOO_SMALL with 52 as information

// Reverses the input in place in the shared buffer when the output can hold it, so input {1, 2, 3}
// with room for 8 answers {3, 2, 1} and information 3; an echo with too little room falls through
// to invalid request.
NTSTATUS EchoDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->Parameters.DeviceIoControl.IoControlCode == kEcho && out >= in) {
        // The copy is needed because input and output share one buffer, and reversing in place
        // would read bytes that were already overwritten.
        std::vector<UCHAR> copy(buffer, buffer + in);
        for (ULONG i = 0; i < in; ++i) {
            buffer[i] = copy[in - 1 - i];
        }
        irp->IoStatus.Information = in;
    } else if (stack->Parameters.DeviceIoControl.IoControlCode == kTooSmall) {
        status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 52;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zyn-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        zyn::SetRootPath(root_);
        ASSERT_EQ(zyn::EnsureRoot(), "");
        ASSERT_EQ(ZynIoCreateDriver(u"EchoTest", &driver_), STATUS_SUCCESS);
        driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDispatch;
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags |= DO_BUFFERED_IO;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(server_.Start("EchoTest", device_), "");
    }
    void TearDown() override
    {
        server_.Stop();
        IoDeleteDevice(device_);
        ZynIoUnloadDriver(driver_);
        zyn::SetRootPath("");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    zyn::ControlServer server_;
};

TEST_F(ControlServerTest, AnswersRequestsOnOneConnectionInTurn)
{
    int fd = zyn::ConnectControlSocket("EchoTest");
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 3; ++round) {
        // A request is the code, the input and the output room; the same connection carries three
        // of them in a row.
        ASSERT_TRUE(zyn::WriteRequest(fd, {kEcho, {1, 2, 3}, 8}));
        zyn::ControlAnswer answer;
        ASSERT_TRUE(zyn::ReadAnswer(fd, answer, 8));
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.information, 3u);
        EXPECT_EQ(answer.output, (std::vector<std::uint8_t>{3, 2, 1}));
    }
    // This request has no input and 4 bytes of room; the error status comes back, and the size 52
    // comes back through information.
    ASSERT_TRUE(zyn::WriteRequest(fd, {kTooSmall, {}, 4}));
    zyn::ControlAnswer answer;
    ASSERT_TRUE(zyn::ReadAnswer(fd, answer, 4));
    EXPECT_EQ(answer.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(answer.information, 52u) << "the size needed comes back";
    EXPECT_TRUE(answer.output.empty()) << "no output comes back with an error";
    close(fd);
}

TEST_F(ControlServerTest, AMalformedFrameClosesOnlyItsConnection)
{
    int good = zyn::ConnectControlSocket("EchoTest");
    int bad = zyn::ConnectControlSocket("EchoTest");
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    // The header promises 1000 input bytes but only 3 follow before the write side is shut, so the
    // server meets end of stream inside a frame.
    std::uint32_t lie[4] = {zyn::kRequestMagic, kEcho, 1000, 4};  // promises 1000 bytes, sends 3
    ASSERT_TRUE(zyn::WriteFull(bad, lie, sizeof(lie)));
    ASSERT_TRUE(zyn::WriteFull(bad, "abc", 3));
    shutdown(bad, SHUT_WR);
    char byte;
    // A read of 0 is end of stream: the server closed the connection without writing any answer.
    EXPECT_EQ(read(bad, &byte, 1), 0) << "the server closes the lying connection without an answer";
    close(bad);

    ASSERT_TRUE(zyn::WriteRequest(good, {kEcho, {9}, 1}));
    zyn::ControlAnswer answer;
    ASSERT_TRUE(zyn::ReadAnswer(good, answer, 1));
    EXPECT_EQ(answer.output, std::vector<std::uint8_t>{9});
    close(good);
    // Only the lying frame counts as malformed; the requests on the good connection do not.
    EXPECT_EQ(server_.MalformedFrames(), 1u);
}

TEST_F(ControlServerTest, SocketIsPrivateToOwnerAndGroup)
{
    struct stat info;
    ASSERT_EQ(stat(zyn::ControlSocketPath("EchoTest").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(ControlServerTest, ManyShortConnectionsAreServedAndStopWaitsForThem)
{
    std::vector<std::thread> clients;
    // Eight threads make 20 connections each, 160 in all, and each connection carries one request
    // with its own byte.
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                int fd = zyn::ConnectControlSocket("EchoTest");
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(zyn::WriteRequest(fd, {kEcho, {static_cast<std::uint8_t>(i)}, 1}));
                zyn::ControlAnswer answer;
                ASSERT_TRUE(zyn::ReadAnswer(fd, answer, 1));
                EXPECT_EQ(answer.output[0], i);
                close(fd);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    int idle = zyn::ConnectControlSocket("EchoTest");
    ASSERT_GE(idle, 0);
    // The idle connection has sent nothing, so Stop must end it rather than wait for a request.
    server_.Stop();  // must not hang on the idle connection
    char byte;
    EXPECT_EQ(read(idle, &byte, 1), 0);
    close(idle);
    EXPECT_LT(zyn::ConnectControlSocket("EchoTest"), 0) << "the socket is gone after Stop";
}

}  // namespace
