/*
 * Tests the control-socket framing over a connected socketpair in which fds_[1] always writes and
 * fds_[0] always reads. One test round-trips a request and then an answer. A parameterized suite
 * sends raw malformed request frames and expects ReadRequest to refuse each one. A last test shows
 * ReadAnswer refusing an answer longer than the caller allows.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "zyn/controlwire.h"

namespace {

class Wire : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override
    {
        close(fds_[0]);
        // CloseWriter sets fds_[1] to -1, so teardown does not close it a second time.
        if (fds_[1] >= 0) {
            close(fds_[1]);
        }
    }
    void SendRaw(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_TRUE(zyn::WriteFull(fds_[1], bytes.data(), bytes.size()));
    }
    void CloseWriter()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2];
};

// Copies native 32-bit words, which matches the little-endian wire order only on a little-endian
// host.
std::vector<std::uint8_t> Header(std::uint32_t magic, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    std::vector<std::uint8_t> bytes(16);
    std::uint32_t words[4] = {magic, a, b, c};
    std::memcpy(bytes.data(), words, sizeof(words));
    return bytes;
}

TEST_F(Wire, RequestAndAnswerRoundTrip)
{
    zyn::ControlRequest request{0xD9170058, {1, 2, 3, 4, 5}, 200};
    ASSERT_TRUE(zyn::WriteRequest(fds_[1], request));
    zyn::ControlRequest received;
    ASSERT_TRUE(zyn::ReadRequest(fds_[0], received));
    EXPECT_EQ(received.code, request.code);
    EXPECT_EQ(received.input, request.input);
    EXPECT_EQ(received.outputLength, 200u);

    // maxOutput 3 equals the answer's three bytes, the largest size accepted here; the 200 asked
    // for in the request plays no part in the answer check.
    zyn::ControlAnswer answer{static_cast<std::int32_t>(0xC0000023), 472, {9, 8, 7}};
    ASSERT_TRUE(zyn::WriteAnswer(fds_[1], answer));
    zyn::ControlAnswer got;
    ASSERT_TRUE(zyn::ReadAnswer(fds_[0], got, 3));
    EXPECT_EQ(got.status, answer.status);
    EXPECT_EQ(got.information, 472u);
    EXPECT_EQ(got.output, answer.output);
}

struct BadFrame {
    const char* what;
    std::vector<std::uint8_t> bytes;
};

class MalformedRequest : public Wire, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(MalformedRequest, IsRefused)
{
    SendRaw(GetParam().bytes);
    // Closing the writer turns a short frame into end of stream, so ReadFull fails instead of
    // blocking.
    CloseWriter();
    zyn::ControlRequest request;
    EXPECT_FALSE(zyn::ReadRequest(fds_[0], request)) << GetParam().what;
}

// Appends extra 0xAA bytes: a header announcing 100 input bytes plus 40 more gives 56 bytes,
// leaving the body 60 bytes short.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t extra)
{
    bytes.resize(bytes.size() + extra, 0xAA);
    return bytes;
}

// Each frame fails at a different check: the magic, one of the two length bounds before any body
// is read, a body read that meets end of stream, and a 3-byte header that meets end of stream.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedRequest,
    ::testing::Values(BadFrame{"wrong magic", Header(0x12345678, 1, 0, 0)},
                      BadFrame{"input longer than the limit", Header(zyn::kRequestMagic, 1, zyn::kMaxInput + 1, 0)},
                      BadFrame{"output longer than the limit", Header(zyn::kRequestMagic, 1, 0, zyn::kMaxOutput + 1)},
                      BadFrame{"input cut short", Cut(Header(zyn::kRequestMagic, 1, 100, 0), 40)},
                      BadFrame{"header cut short", std::vector<std::uint8_t>{0x51, 0x4E, 0x59}}));

// The answer carries 8 bytes but the reader allows 4, so the read fails on length and the body
// stays unread in the socket.
TEST_F(Wire, AnswerLongerThanAskedIsRefused)
{
    zyn::ControlAnswer answer{0, 8, std::vector<std::uint8_t>(8, 1)};
    ASSERT_TRUE(zyn::WriteAnswer(fds_[1], answer));
    zyn::ControlAnswer got;
    EXPECT_FALSE(zyn::ReadAnswer(fds_[0], got, 4));
}

}  // namespace
