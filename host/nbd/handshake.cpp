// The fixed newstyle handshake: greeting, client flags and the option haggling.
#include <endian.h>

#include <cstring>

#include "nbd/connection.h"
#include "nbd/nbdproto.h"

namespace zyn::nbd {

namespace {

// Appends the value to the end of out in big-endian order, so bytes already there stay put; Put16
// with 0x0102 appends 0x01, then 0x02. Put32 and Put64 below work the same way with four and eight
// bytes.
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value)
{
    value = htobe16(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}
void Put32(std::vector<std::uint8_t>* out, std::uint32_t value)
{
    value = htobe32(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}
void Put64(std::vector<std::uint8_t>* out, std::uint64_t value)
{
    value = htobe64(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(value));
}
// Reads four bytes at in, which need not be aligned because memcpy is used instead of a load, and
// converts them from big-endian; the caller must make sure four bytes are there.
std::uint32_t Get32(const std::uint8_t* in)
{
    std::uint32_t value;
    std::memcpy(&value, in, sizeof(value));
    return be32toh(value);
}
std::uint16_t Get16(const std::uint8_t* in)
{
    std::uint16_t value;
    std::memcpy(&value, in, sizeof(value));
    return be16toh(value);
}

}  // namespace

// The same flags go into the EXPORT_NAME reply and the export information of INFO and GO,
// whichever export was chosen.
std::uint16_t Connection::TransmissionFlags() const
{
    // A flush writes back every page of the disk and syncs the store, whichever connection wrote
    // them: flushes hold for every connection, so several may be opened.
    return kHasFlags | kSendFlush | kSendFua | kSendTrim | kSendWriteZeroes | kCanMultiConn | kSendCache;
}

// Writes the 20-byte reply header (magic, the option echoed back, the reply type and the data
// length), then length bytes of data, all in a single write. ACKs and errors pass nullptr with
// length 0, which adds no bytes.
bool Connection::SendOptionReply(std::uint32_t option, std::uint32_t type, const void* data, std::uint32_t length)
{
    std::vector<std::uint8_t> reply;
    Put64(&reply, kReplyMagic);
    Put32(&reply, option);
    Put32(&reply, type);
    Put32(&reply, length);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    reply.insert(reply.end(), bytes, bytes + length);
    return WriteFully(fd_, reply.data(), reply.size());
}

// Sends the export's size and flags, then its block sizes, then a name or description for each
// type the client asked for, then the closing ACK. A failed write returns false, and the caller
// ends the connection. export_ must already point at the export.
bool Connection::SendExportInfo(std::uint32_t option, const std::vector<std::uint16_t>& asked)
{
    std::vector<std::uint8_t> info;
    Put16(&info, kInfoExport);
    Put64(&info, filters::ExportLength(export_));
    Put16(&info, TransmissionFlags());
    if (!SendOptionReply(option, kRepInfo, info.data(), static_cast<std::uint32_t>(info.size()))) {
        return false;
    }
    info.clear();
    Put16(&info, kInfoBlockSize);
    // Minimum block 1, preferred block 4096, maximum payload 32 MiB (33554432 bytes).
    Put32(&info, kMinBlock);
    Put32(&info, kPreferredBlock);
    Put32(&info, kMaxPayload);
    if (!SendOptionReply(option, kRepInfo, info.data(), static_cast<std::uint32_t>(info.size()))) {
        return false;
    }
    // Types other than name and description are skipped. A type asked for twice is answered twice.
    for (std::uint16_t type : asked) {
        if (type == kInfoName || type == kInfoDescription) {
            info.clear();
            Put16(&info, type);
            // The description the client receives is the export's path.
            const std::string& text = type == kInfoName ? filters::ExportName(export_) : filters::ExportPath(export_);
            info.insert(info.end(), text.begin(), text.end());
            if (!SendOptionReply(option, kRepInfo, info.data(), static_cast<std::uint32_t>(info.size()))) {
                return false;
            }
        }
    }
    return SendOptionReply(option, kRepAck, nullptr, 0);
}

// Returns false only when the connection must end. Error replies that were written return true, so
// option haggling goes on. *go is set when transmission starts, through EXPORT_NAME or GO.
bool Connection::HandleOption(std::uint32_t option, const std::vector<std::uint8_t>& data, bool* go)
{
    switch (option) {
    case kOptExportName: {
        // The whole option data is the export name.
        export_ = filters::FindExport(std::string(data.begin(), data.end()));
        if (export_ == nullptr) {
            return false;  // this option has no error reply: the connection ends
        }
        std::vector<std::uint8_t> reply;
        // Size (8 bytes) and flags (2 bytes), then 124 zero bytes unless the client sent the
        // no-zeroes flag: 134 bytes in all, or 10.
        Put64(&reply, filters::ExportLength(export_));
        Put16(&reply, TransmissionFlags());
        if (!noZeroes_) {
            reply.resize(reply.size() + 124, 0);
        }
        *go = true;
        return WriteFully(fd_, reply.data(), reply.size());
    }
    case kOptAbort:
        // The ACK is best effort; its result is ignored because the connection ends either way.
        SendOptionReply(option, kRepAck, nullptr, 0);
        return false;
    case kOptList: {
        // LIST carries no data; any data at all is answered ERR_INVALID.
        if (!data.empty()) {
            return SendOptionReply(option, kRepErrInvalid, nullptr, 0);
        }
        // One REP_SERVER per export, holding a 4-byte name length and the name, then an ACK after
        // the last one.
        for (filters::Export* exported : filters::Exports()) {
            std::vector<std::uint8_t> entry;
            const std::string& name = filters::ExportName(exported);
            Put32(&entry, static_cast<std::uint32_t>(name.size()));
            entry.insert(entry.end(), name.begin(), name.end());
            if (!SendOptionReply(option, kRepServer, entry.data(), static_cast<std::uint32_t>(entry.size()))) {
                return false;
            }
        }
        return SendOptionReply(option, kRepAck, nullptr, 0);
    }
    case kOptInfo:
    case kOptGo: {
        // The layout is a 4-byte name length, the name, a 2-byte count, then count 2-byte info
        // types. An empty name with no types makes the minimum of 6 bytes.
        if (data.size() < 6) {
            return SendOptionReply(option, kRepErrInvalid, nullptr, 0);
        }
        const std::uint32_t nameLength = Get32(data.data());
        // size is at least 6 here, so the subtraction cannot wrap. For example, 10 bytes with a
        // name length of 5: 5 > 4, so the request is rejected.
        if (nameLength > data.size() - 6) {
            return SendOptionReply(option, kRepErrInvalid, nullptr, 0);
        }
        const std::uint16_t count = Get16(data.data() + 4 + nameLength);
        // The size must match exactly: name "disk" with no types is 6 + 4 + 0 = 10 bytes, and any
        // trailing byte is rejected.
        if (data.size() != 6 + nameLength + 2u * count) {
            return SendOptionReply(option, kRepErrInvalid, nullptr, 0);
        }
        std::vector<std::uint16_t> asked;
        for (std::uint16_t i = 0; i < count; i++) {
            asked.push_back(Get16(data.data() + 6 + nameLength + 2u * i));
        }
        // The export is looked up only after the layout checks pass. An unknown name gets
        // ERR_UNKNOWN with a short text, and haggling goes on.
        filters::Export* exported = filters::FindExport(std::string(data.begin() + 4, data.begin() + 4 + nameLength));
        if (exported == nullptr) {
            static const char text[] = "no such export";
            return SendOptionReply(option, kRepErrUnknown, text, sizeof(text) - 1);
        }
        export_ = exported;
        if (!SendExportInfo(option, asked)) {
            return false;
        }
        // GO keeps export_ and ends the handshake. INFO clears it again, so a later option starts
        // from no export.
        if (option == kOptGo) {
            *go = true;
        } else {
            export_ = nullptr;
        }
        return true;
    }
    default:
        return SendOptionReply(option, kRepErrUnsup, nullptr, 0);
    }
}

// Writes the greeting, reads the client flags, then handles options until GO or EXPORT_NAME
// (returns true), or until an abort, a bad header or a failed read or write (returns false).
bool Connection::Handshake()
{
    std::vector<std::uint8_t> greeting;
    Put64(&greeting, kInitMagic);
    Put64(&greeting, kOptionMagic);
    // The greeting is 18 bytes: two 8-byte magics and 2 bytes of flags.
    Put16(&greeting, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!WriteFully(fd_, greeting.data(), greeting.size())) {
        return false;
    }
    std::uint32_t clientFlags = 0;
    if (!ReadFully(fd_, &clientFlags, sizeof(clientFlags))) {
        return false;
    }
    clientFlags = be32toh(clientFlags);
    // Any bit other than the two known ones, such as 0x80, ends the connection before any option
    // is read.
    if ((clientFlags & ~(kClientFixedNewstyle | kClientNoZeroes)) != 0) {
        return false;  // flags this server does not know: it must not go on
    }
    // This decides whether an EXPORT_NAME reply is padded with zeros.
    noZeroes_ = (clientFlags & kClientNoZeroes) != 0;

    for (;;) {
        // The option header is the 8-byte magic, the 4-byte option and the 4-byte data length.
        std::uint8_t header[16];
        if (!ReadFully(fd_, header, sizeof(header))) {
            return false;
        }
        std::uint64_t magic;
        std::memcpy(&magic, header, sizeof(magic));
        if (be64toh(magic) != kOptionMagic) {
            return false;
        }
        const std::uint32_t option = Get32(header + 8);
        const std::uint32_t length = Get32(header + 12);
        // Over 65536 bytes, the data is read and dropped so the next header is read from the right
        // place in the stream, ERR_TOO_BIG is sent, and haggling goes on.
        if (length > kMaxOption) {
            if (!Discard(length) || !SendOptionReply(option, kRepErrTooBig, nullptr, 0)) {
                return false;
            }
            continue;
        }
        std::vector<std::uint8_t> data(length);
        // An option with no data skips the read.
        if (length != 0 && !ReadFully(fd_, data.data(), length)) {
            return false;
        }
        bool go = false;
        if (!HandleOption(option, data, &go)) {
            return false;
        }
        if (go) {
            return true;
        }
    }
}

}  // namespace zyn::nbd
