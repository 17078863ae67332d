// The NBD server over the filter stand-ins with no cache loaded (requests go to the disk below):
// handshake and option haggling, request errors, pipelined requests answered out of order, and
// clients that break the protocol or vanish while the others go on.
#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.h"
#include "nbd/nbdproto.h"
#include "nbd/nbdserver.h"
#include "zyn/root.h"

namespace zyn::nbd {
namespace {

// 4 MiB (4194304 bytes), the size of the disk image behind both exports.
constexpr std::uint64_t kDiskBytes = 4u << 20;

// A raw client: exact bytes on the wire, so that it can also break the rules.
class Client {
public:
    explicit Client(const std::string& path)
    {
        // The connect result is only recorded. The 5-second receive timeout makes a silent server
        // fail the test instead of hanging it.
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zero-initialized and at most size - 1 bytes are copied, so the path stays
        // NUL-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~Client() { close(fd_); }
    bool Connected() const { return connected_; }

    // MSG_NOSIGNAL makes a send to a closed socket return an error instead of raising SIGPIPE. The
    // ASSERT returns only from Send, not from the test.
    void Send(const void* data, std::size_t length) { ASSERT_EQ(send(fd_, data, length, MSG_NOSIGNAL), static_cast<ssize_t>(length)); }
    void Send16(std::uint16_t value) { value = htobe16(value); Send(&value, 2); }
    void Send32(std::uint32_t value) { value = htobe32(value); Send(&value, 4); }
    void Send64(std::uint64_t value) { value = htobe64(value); Send(&value, 8); }
    // Reads exactly length bytes; false at the end of the stream.
    bool Receive(void* data, std::size_t length)
    {
        auto* bytes = static_cast<std::uint8_t*>(data);
        // recv may return fewer bytes than asked, so it loops. A close, an error or the 5-second
        // timeout ends with false.
        while (length != 0) {
            ssize_t got = recv(fd_, bytes, length, 0);
            if (got <= 0) {
                return false;
            }
            bytes += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // On a failed read these return the byte-swapped zero, that is 0, because Receive's result is
    // not checked.
    std::uint16_t Get16() { std::uint16_t v = 0; Receive(&v, 2); return be16toh(v); }
    std::uint32_t Get32() { std::uint32_t v = 0; Receive(&v, 4); return be32toh(v); }
    std::uint64_t Get64() { std::uint64_t v = 0; Receive(&v, 8); return be64toh(v); }
    // True when the server has closed the connection.
    bool Closed()
    {
        char byte;
        // Only an orderly close (recv returning 0) counts. A timeout or a byte of data gives
        // false.
        return recv(fd_, &byte, 1, 0) == 0;
    }

    // Greeting and client flags.
    void Greet()
    {
        // Checks the 18-byte greeting and answers with both client flags, so this client's
        // EXPORT_NAME replies would carry no 124-byte padding.
        EXPECT_EQ(Get64(), kInitMagic);
        EXPECT_EQ(Get64(), kOptionMagic);
        EXPECT_EQ(Get16(), kFlagFixedNewstyle | kFlagNoZeroes);
        Send32(kClientFixedNewstyle | kClientNoZeroes);
    }
    void SendOption(std::uint32_t option, const std::vector<std::uint8_t>& data)
    {
        // The 16-byte option header that Handshake reads: magic, option, length.
        Send64(kOptionMagic);
        Send32(option);
        Send32(static_cast<std::uint32_t>(data.size()));
        if (!data.empty()) {
            Send(data.data(), data.size());
        }
    }
    // One option reply: its type, its data.
    std::uint32_t OptionReply(std::uint32_t option, std::vector<std::uint8_t>* data = nullptr)
    {
        // Reads the 20-byte reply header, then as many body bytes as the header announces.
        EXPECT_EQ(Get64(), kReplyMagic);
        EXPECT_EQ(Get32(), option);
        const std::uint32_t type = Get32();
        std::vector<std::uint8_t> body(Get32());
        if (!body.empty()) {
            Receive(body.data(), body.size());
        }
        if (data != nullptr) {
            *data = body;
        }
        return type;
    }
    // Builds the 4-byte big-endian name length, the name, and a zero 2-byte count (no info types
    // asked for): "disk" gives 10 bytes.
    static std::vector<std::uint8_t> GoData(const std::string& name)
    {
        // Sized once and filled in place (growing it by insert trips a false GCC 12 bounds
        // warning at -O2).
        std::vector<std::uint8_t> data(4 + name.size() + 2, 0);
        const std::uint32_t length = htobe32(static_cast<std::uint32_t>(name.size()));
        std::memcpy(data.data(), &length, 4);
        std::memcpy(data.data() + 4, name.data(), name.size());
        return data;
    }
    // Greeting and NBD_OPT_GO for the export; the export's size.
    std::uint64_t Go(const std::string& name = "disk")
    {
        Greet();
        SendOption(kOptGo, GoData(name));
        std::uint64_t size = 0;
        // Reads INFO replies until the ACK. The export info has type 0 in its first two bytes and
        // the 8-byte size at offset 2, so at least 10 bytes are needed.
        for (;;) {
            std::vector<std::uint8_t> data;
            const std::uint32_t type = OptionReply(kOptGo, &data);
            if (type == kRepAck) {
                return size;
            }
            EXPECT_EQ(type, kRepInfo);
            if (type != kRepInfo) {
                return 0;
            }
            if (data.size() >= 10 && data[0] == 0 && data[1] == kInfoExport) {
                std::memcpy(&size, data.data() + 2, 8);
                size = be64toh(size);
            }
        }
    }
    // The 28-byte request header: magic 4, flags 2, type 2, handle 8, offset 8, length 4.
    void Request(std::uint16_t type, std::uint64_t handle, std::uint64_t offset, std::uint32_t length,
                 std::uint16_t flags = 0, std::uint32_t magic = kRequestMagic)
    {
        Send32(magic);
        Send16(flags);
        Send16(type);
        Send64(handle);
        Send64(offset);
        Send32(length);
    }
    // A simple reply's error and handle; false when the stream ended.
    bool Reply(std::uint32_t* error, std::uint64_t* handle)
    {
        // A simple reply is 16 bytes (magic, error, handle). A successful read's data follows it
        // and is read by the caller.
        std::uint32_t magic = 0;
        if (!Receive(&magic, 4) || be32toh(magic) != kSimpleReplyMagic) {
            return false;
        }
        *error = Get32();
        *handle = Get64();
        return true;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class NbdServerTest : public ::testing::Test {
protected:
    // One temporary directory and one filter load serve the whole suite. Both exports open the
    // same image, so they share its contents.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/zyn-nbdtest.XXXXXX";
        dir_ = mkdtemp(pattern);
        SetRootPath(dir_ + "/root");
        ASSERT_EQ(EnsureRoot(), "");
        {
            std::ofstream image(dir_ + "/disk.img", std::ios::binary);
            // The image starts all zeros, so a range never written reads back as zeros.
            std::vector<char> zeros(kDiskBytes, 0);
            image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        ASSERT_TRUE(NT_SUCCESS(filters::LoadFilters()));
        ASSERT_EQ(filters::AddExport({"disk", dir_ + "/disk.img"}), "");
        ASSERT_EQ(filters::AddExport({"second", dir_ + "/disk.img"}), "");
    }
    static void TearDownTestSuite()
    {
        filters::UnloadFilters();
        // Removes the directory made by mkdtemp, with the image and the root inside it.
        std::string command = "rm -rf " + dir_;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void SetUp() override
    {
        // Each test gets a new server on the same path, and ListenUnix replaces any socket file
        // left behind.
        path_ = dir_ + "/nbd.sock";
        ASSERT_EQ(server_.ListenUnix(path_), "");
        server_.Start();
    }
    void TearDown() override { server_.Stop(); }

    // Waits until the server has let go of every connection.
    bool AllConnectionsEnded()
    {
        // Up to 500 tries 10 ms apart, about 5 seconds, since connections end on their own
        // threads.
        for (int i = 0; i < 500; i++) {
            if (server_.Connections() == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string dir_;
    std::string path_;
    Server server_;
};
std::string NbdServerTest::dir_;

TEST_F(NbdServerTest, OptionHagglingAnswersListInfoAndUnknownOptions)
{
    Client client(path_);
    ASSERT_TRUE(client.Connected());
    client.Greet();

    // An unknown option gets ERR_UNSUP and haggling goes on, so the next option is still answered.
    client.SendOption(99, {1, 2, 3});
    EXPECT_EQ(client.OptionReply(99), kRepErrUnsup);
    client.SendOption(8, {});  // structured replies: not offered
    EXPECT_EQ(client.OptionReply(8), kRepErrUnsup);

    client.SendOption(kOptList, {});
    std::vector<std::string> names;
    for (;;) {
        std::vector<std::uint8_t> data;
        std::uint32_t type = client.OptionReply(kOptList, &data);
        if (type != kRepServer) {
            EXPECT_EQ(type, kRepAck);
            break;
        }
        // Each REP_SERVER body is a 4-byte name length followed by the name; the length is
        // skipped.
        names.emplace_back(data.begin() + 4, data.end());
    }
    // The exports are listed in the order they were added.
    EXPECT_EQ(names, (std::vector<std::string>{"disk", "second"}));

    client.SendOption(kOptInfo, Client::GoData("nosuch"));
    EXPECT_EQ(client.OptionReply(kOptInfo), kRepErrUnknown);
    client.SendOption(kOptInfo, {0, 0, 0, 9});  // name length beyond the option
    // Four bytes are under the 6-byte minimum, so the size check answers ERR_INVALID before the
    // name length is used.
    EXPECT_EQ(client.OptionReply(kOptInfo), kRepErrInvalid);

    // INFO for the default export "": export size and flags, then the block sizes, then ACK.
    client.SendOption(kOptInfo, Client::GoData(""));
    std::map<std::uint16_t, std::vector<std::uint8_t>> infos;
    for (;;) {
        std::vector<std::uint8_t> data;
        std::uint32_t type = client.OptionReply(kOptInfo, &data);
        if (type == kRepAck) {
            break;
        }
        ASSERT_EQ(type, kRepInfo);
        // The info type is the first two bytes, big-endian; the replies are keyed by it.
        infos[static_cast<std::uint16_t>(data[0] << 8 | data[1])] = data;
    }
    ASSERT_EQ(infos.count(kInfoExport), 1u);
    ASSERT_EQ(infos.count(kInfoBlockSize), 1u);
    std::uint64_t size;
    std::memcpy(&size, infos[kInfoExport].data() + 2, 8);
    EXPECT_EQ(be64toh(size), kDiskBytes);
    std::uint32_t preferred;
    // Block size info: 2-byte type, 4-byte minimum, then the preferred size at offset 6.
    std::memcpy(&preferred, infos[kInfoBlockSize].data() + 6, 4);
    EXPECT_EQ(be32toh(preferred), kPreferredBlock);

    client.SendOption(kOptAbort, {});
    // ABORT is acknowledged, and then the server closes the connection.
    EXPECT_EQ(client.OptionReply(kOptAbort), kRepAck);
    EXPECT_TRUE(client.Closed());
}

TEST_F(NbdServerTest, HandshakeViolationsCloseTheConnection)
{
    {
        Client client(path_);
        client.Greet();
        // A header with the wrong magic closes the connection without any reply.
        client.Send64(0x1122334455667788ull);  // not IHAVEOPT
        client.Send32(kOptList);
        client.Send32(0);
        EXPECT_TRUE(client.Closed());
    }
    {
        Client client(path_);
        EXPECT_EQ(client.Get64(), kInitMagic);
        client.Get64();
        client.Get16();
        // An unknown client flag closes the connection before any option is read.
        client.Send32(0x80);  // a client flag nobody defined
        EXPECT_TRUE(client.Closed());
    }
    {
        Client client(path_);
        client.Greet();
        client.SendOption(kOptExportName, {'n', 'o'});  // EXPORT_NAME has no error reply
        EXPECT_TRUE(client.Closed());
    }
    // All three refused connections must also leave the server's list.
    EXPECT_TRUE(AllConnectionsEnded());
}

TEST_F(NbdServerTest, RequestErrorsAreAnsweredAndTheConnectionGoesOn)
{
    Client client(path_);
    ASSERT_EQ(client.Go(), kDiskBytes);
    struct Case {
        const char* what;
        std::uint16_t type;
        std::uint64_t offset;
        std::uint32_t length;
        std::uint32_t payload;  // bytes of data sent with the request
        std::uint32_t error;
    };
    // Each case must get a reply with its own handle and the expected error while the connection
    // stays open. Writes send their payload so the stream stays aligned. For example, reading 8192
    // bytes at 4194304 - 4096 runs 4096 bytes past the end.
    const Case cases[] = {
        {"read past the end", kCmdRead, kDiskBytes - 4096, 8192, 0, kErrInval},
        {"read over 32 MB", kCmdRead, 0, kMaxPayload + 1, 0, kErrInval},
        {"write past the end", kCmdWrite, kDiskBytes - 100, 200, 200, kErrNoSpc},
        {"write at a huge offset", kCmdWrite, ~0ull - 10, 100, 100, kErrNoSpc},
        {"zeroes past the end", kCmdWriteZeroes, kDiskBytes, 1, 0, kErrNoSpc},
        {"trim past the end", kCmdTrim, kDiskBytes + 1, 0, 0, kErrInval},
        {"unknown command", 77, 0, 0, 0, kErrInval},
        {"read inside", kCmdRead, 0, 4096, 0, 0},
    };
    std::uint64_t handle = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.Request(c.type, handle, c.offset, c.length);
        std::vector<std::uint8_t> payload(c.payload, 0xAB);
        if (!payload.empty()) {
            client.Send(payload.data(), payload.size());
        }
        std::uint32_t error = 0;
        std::uint64_t answered = 0;
        ASSERT_TRUE(client.Reply(&error, &answered));
        EXPECT_EQ(answered, handle);
        EXPECT_EQ(error, c.error);
        // A successful read is followed by length bytes of data, which must be read before the
        // next reply header.
        if (error == 0 && c.type == kCmdRead) {
            std::vector<std::uint8_t> data(c.length);
            ASSERT_TRUE(client.Receive(data.data(), data.size()));
        }
        handle++;
    }
}

TEST_F(NbdServerTest, TransmissionViolationsCloseOnlyThatConnection)
{
    // The bystander opens first and must keep working through the three broken connections that
    // follow.
    Client bystander(path_);
    ASSERT_EQ(bystander.Go(), kDiskBytes);
    {
        Client client(path_);
        ASSERT_EQ(client.Go(), kDiskBytes);
        client.Request(kCmdRead, 1, 0, 512, 0, 0xDEADBEEF);  // bad request magic
        EXPECT_TRUE(client.Closed());
    }
    {
        Client client(path_);
        ASSERT_EQ(client.Go(), kDiskBytes);
        // 32 MiB + 1 bytes exceeds the server's largest payload, so the connection ends.
        client.Request(kCmdWrite, 1, 0, kMaxPayload + 1);  // a payload the server will not take
        EXPECT_TRUE(client.Closed());
    }
    {
        Client client(path_);
        ASSERT_EQ(client.Go(), kDiskBytes);
        // 65536 bytes are announced but only 30000 are sent before the client's destructor closes
        // the socket.
        client.Request(kCmdWrite, 1, 0, 65536);
        std::vector<std::uint8_t> half(30000, 1);
        client.Send(half.data(), half.size());  // and vanishes in the middle of the payload
    }
    // The bystander goes on, and what the vanished client half-sent was never written.
    bystander.Request(kCmdRead, 9, 0, 65536);
    std::uint32_t error = 1;
    std::uint64_t handle = 0;
    ASSERT_TRUE(bystander.Reply(&error, &handle));
    EXPECT_EQ(error, 0u);
    std::vector<std::uint8_t> data(65536, 0xFF);
    ASSERT_TRUE(bystander.Receive(data.data(), data.size()));
    // Only the byte at offset 0 is checked, and it is still the image's zero.
    EXPECT_EQ(data[0], 0);
    // DISC gets no reply; the server closes the connection.
    bystander.Request(kCmdDisc, 10, 0, 0);
    EXPECT_TRUE(bystander.Closed());
    EXPECT_TRUE(AllConnectionsEnded());
}

TEST_F(NbdServerTest, PipelinedRequestsAreAllAnsweredWithTheirData)
{
    Client client(path_);
    ASSERT_EQ(client.Go("second"), kDiskBytes);
    constexpr int kWrites = 64;
    constexpr std::uint32_t kBlock = 16384;
    // 64 writes of 16384 bytes cover the first 1 MiB (1048576 bytes). Block i is filled with i +
    // 1, and every 8th write carries FUA.
    for (int i = 0; i < kWrites; i++) {
        client.Request(kCmdWrite, 1000 + i, static_cast<std::uint64_t>(i) * kBlock, kBlock,
                       i % 8 == 0 ? kCmdFlagFua : 0);
        std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>(i + 1));
        client.Send(block.data(), block.size());
    }
    // The flush follows the writes. Replies may come in any order, so all 65 are collected by
    // handle.
    client.Request(kCmdFlush, 5000, 0, 0);
    std::map<std::uint64_t, std::uint32_t> answers;
    for (int i = 0; i <= kWrites; i++) {
        std::uint32_t error = 1;
        std::uint64_t handle = 0;
        ASSERT_TRUE(client.Reply(&error, &handle));
        answers[handle] = error;
    }
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWrites + 1));
    for (const auto& [handle, error] : answers) {
        EXPECT_EQ(error, 0u) << handle;
    }
    // Reads in flight together, short ones (served as they come) between long ones (served by
    // the read threads side by side); each reply carries its own blocks whole.
    const auto blocksOf = [](int i) { return i % 2 == 1 && i + 1 < kWrites ? 2u : 1u; };
    for (int i = 0; i < kWrites; i++) {
        // Odd i below 63 reads two blocks: i = 1 reads blocks 1 and 2 (32768 bytes). At i = 63, i
        // + 1 = 64 is not below 64, so it reads one block.
        client.Request(kCmdRead, 2000 + i, static_cast<std::uint64_t>(i) * kBlock, blocksOf(i) * kBlock);
    }
    std::set<std::uint64_t> answered;
    for (int i = 0; i < kWrites; i++) {
        std::uint32_t error = 1;
        std::uint64_t handle = 0;
        ASSERT_TRUE(client.Reply(&error, &handle));
        ASSERT_EQ(error, 0u);
        // Replies come in any order, so the index is taken from the handle, and that reply's data
        // is read at once.
        const std::uint64_t index = handle - 2000;
        ASSERT_LT(index, static_cast<std::uint64_t>(kWrites));
        EXPECT_TRUE(answered.insert(index).second) << "answered twice: " << index;
        const unsigned blocks = blocksOf(static_cast<int>(index));
        std::vector<std::uint8_t> data(blocks * kBlock);
        ASSERT_TRUE(client.Receive(data.data(), data.size()));
        for (unsigned b = 0; b < blocks; b++) {
            // Block index + b was written with index + b + 1; its first and last bytes are
            // checked.
            EXPECT_EQ(data[b * kBlock], static_cast<std::uint8_t>(index + b + 1));
            EXPECT_EQ(data[(b + 1) * kBlock - 1], static_cast<std::uint8_t>(index + b + 1));
        }
    }
    // WRITE_ZEROES clears a range that spans pieces; CACHE succeeds.
    client.Request(kCmdWriteZeroes, 3000, kBlock, 3 * kBlock);
    client.Request(kCmdCache, 3001, 0, 1u << 21);
    for (int i = 0; i < 2; i++) {
        std::uint32_t error = 1;
        std::uint64_t handle = 0;
        ASSERT_TRUE(client.Reply(&error, &handle));
        EXPECT_EQ(error, 0u);
    }
    client.Request(kCmdRead, 3002, kBlock, 3 * kBlock);
    std::uint32_t error = 1;
    std::uint64_t handle = 0;
    ASSERT_TRUE(client.Reply(&error, &handle));
    std::vector<std::uint8_t> zeroed(3 * kBlock, 0xFF);
    // The buffer starts at 0xFF, so only data actually received can make it all zeros.
    ASSERT_TRUE(client.Receive(zeroed.data(), zeroed.size()));
    EXPECT_EQ(zeroed, std::vector<std::uint8_t>(3 * kBlock, 0));
}

TEST_F(NbdServerTest, FlushesWaitingOnOneConnectionShareAFlushPass)
{
    // A flush pass can take seconds under write-back while others write; FLUSHes queued together
    // on one connection must not each wait for a pass of their own, one after the other.
    Client client(path_);
    ASSERT_EQ(client.Go(), kDiskBytes);
    constexpr std::uint64_t kFlushes = 64;
    // 64 headers of 28 bytes, 1792 bytes in one send. Offset and length stay zero.
    std::vector<std::uint8_t> requests;  // all in one send, so the server has them at once
    for (std::uint64_t i = 0; i < kFlushes; i++) {
        std::uint8_t header[28] = {};
        const std::uint32_t magic = htobe32(kRequestMagic);
        const std::uint16_t type = htobe16(kCmdFlush);
        const std::uint64_t handle = htobe64(7000 + i);
        std::memcpy(header, &magic, 4);
        // The type sits at offset 6, after the 4-byte magic and 2 flag bytes; the handle follows
        // at 8.
        std::memcpy(header + 6, &type, 2);
        std::memcpy(header + 8, &handle, 8);
        requests.insert(requests.end(), header, header + sizeof(header));
    }
    // The filters' flush pass counter is read before and after, and the difference is the number
    // of passes these flushes caused.
    const ULONGLONG before = filters::Counters().FlushPasses;
    client.Send(requests.data(), requests.size());
    std::map<std::uint64_t, std::uint32_t> answers;
    for (std::uint64_t i = 0; i < kFlushes; i++) {
        std::uint32_t error = 1;
        std::uint64_t handle = 0;
        ASSERT_TRUE(client.Reply(&error, &handle));
        answers[handle] = error;
    }
    ASSERT_EQ(answers.size(), kFlushes);
    // The smallest handle, 7000, shows that the first flush was answered too.
    EXPECT_EQ(answers.begin()->first, 7000u);
    for (const auto& [handle, error] : answers) {
        EXPECT_EQ(error, 0u) << handle;
    }
    const ULONGLONG passes = filters::Counters().FlushPasses - before;
    EXPECT_GE(passes, 1u);
    // Fewer than 32 passes for 64 flushes means they shared passes.
    EXPECT_LT(passes, kFlushes / 2) << "the FLUSHes were flushed one pass each";
}

TEST_F(NbdServerTest, StopEndsConnectionsThatAreStillOpen)
{
    Client client(path_);
    ASSERT_EQ(client.Go(), kDiskBytes);
    // Stop runs while the client is in transmission, with no request in flight.
    server_.Stop();
    EXPECT_TRUE(client.Closed());
    // The connection is already gone from the list; Stop reaped every one.
    EXPECT_EQ(server_.Connections(), 0u);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);  // the socket file is gone
}

}  // namespace
}  // namespace zyn::nbd
