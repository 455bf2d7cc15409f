// Firmware downloads of several megabytes: the body is received into room
// made from the announced length (or grown when none is announced), the data
// line is taken out of the body rather than copied, and the decoded bytes
// land in a buffer meant for huge pages. None of that may change a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "LargeBuffer.h"
#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"
#include "bird_writer.h"
#include "update_server_data.h"
#include "update_server_stand_in.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr size_t kHugePage = size_t(2) << 20;

TEST(LargeDownload, FirmwareArrivesWholeWithOrWithoutAnnouncedLength)
{
    // 5 MiB and two bytes: its Base64 body and the decoded bytes are both large
    // buffers, and the length ends the text with two fill characters.
    std::vector<uint8_t> firmware = BirdWriter_NoiseBytes((size_t(5) << 20) + 2, 7);
    UpdateServerStandIn server;
    UpdateServerData::WriteDevice(server.dir(), kSerial, "1204", "1.10.2");
    UpdateServerData::WriteBuilds(server.dir(), kSerial, {{"1204", "1.10.2"}});
    UpdateServerData::WriteBird(server.dir(), kSerial, 1204, firmware);

    struct Case {
        const char* faults;
        bool result;
    } cases[] = {
        {"", true},                        // Content-Length announced
        {"chunk bird=1048576", true},      // chunked: no length known up front
        {"cut bird", false},               // announced, then half sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server.SetFaults(std::string(c.faults) + "\n");
        std::string data = "stale";
        ASSERT_EQ(UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", data, server.url().c_str(), false),
                  c.result);
        if (!c.result) {
            EXPECT_EQ(data, "stale");
            continue;
        }
        ASSERT_EQ(data.size(), (firmware.size() + 2) / 3 * 4);
        size_t length = 0;
        unsigned char* bytes = UpdateServerRequest::base64_decode(data.data(), data.size(), &length);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kHugePage, 0u);
        ASSERT_EQ(length, firmware.size());
        EXPECT_EQ(memcmp(bytes, firmware.data(), length), 0);
        EXPECT_EQ(bytes[length], 0);
        free(bytes);
    }
}

TEST(LargeDownload, GetBuildTakesTheDataLineOutOfTheBody)
{
    const std::string longLine(5000, 'Q');
    struct Case {
        std::string body;
        std::string data;
        bool emptied;  // the body is handed over only when there is a data line
    } cases[] = {
        {"ok\nQUJD\n", "QUJD", true},
        {"ok\n\n\nQUJD\nrest\n", "QUJD", true},
        {"ok\r\nQUJD\r\n", "QUJD", true},  // the "\r" of a CR LF line end is no data
        {"okay\nQUJD", "QUJD", true},
        {"ok\n" + longLine + "\n", longLine, true},
        {"\n\nok\n" + longLine, longLine, true},
        {"ok\n", "", false},
        {"ok", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        HTTPResponse rsp("http://127.0.0.1/cgi/u?op=bird&");
        rsp.set_status(200);
        rsp.process(c.body.data(), c.body.size());
        std::string data = "stale";
        ASSERT_TRUE(UpdateServerReply::GetBuild(rsp, data));
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(rsp.response.empty(), c.emptied);
    }
}

// Collects the data line as the stream reader hands it on.
class CollectingSink : public BuildDataSink {
public:
    bool Data(const char* text, size_t length) override
    {
        EXPECT_GT(length, 0u);
        data.append(text, length);
        return true;
    }
    std::string data;
};

// A download's reply is read as it arrives: the stream reader must accept,
// refuse and hand on the data line exactly as the reader of a whole body,
// wherever the body is cut into pieces.
TEST(BuildReplyReader, AgreesWithTheWholeReplyWhereverTheBodyIsCut)
{
    const std::string longLine(5000, 'Q');
    struct Case {
        long status;
        std::string body;
    } cases[] = {
        {200, "ok\nQUJD\n"}, {200, "ok\n\n\nQUJD\nrest\n"}, {200, "ok\r\nQUJD\r\n"},
        {200, "okay\nQUJD"}, {200, "ok\n" + longLine + "\n"}, {200, "\n\nok\n" + longLine},
        {200, "ok\n"}, {200, "ok"}, {200, "ok\n\r\n"}, {200, "ok\nQU\rJD\n"}, {200, "ok\nQUJD\r\r"},
        {200, "ok\nQUJD\r\rX\n"}, {200, "o"}, {200, "o\nk\nQUJD\n"}, {200, "OK\nQUJD\n"},
        {200, "error: refused"}, {200, ""}, {200, "\n\n"}, {500, "ok\nQUJD\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20) + " status " + std::to_string(c.status));
        HTTPResponse whole("http://127.0.0.1/cgi/u?op=bird&");
        whole.set_status(c.status);
        whole.process(c.body.data(), c.body.size());
        std::string expected;
        bool accepted = UpdateServerReply::GetBuild(whole, expected);
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(4096), c.body.size() + 1}) {
            SCOPED_TRACE(piece);
            CollectingSink sink;
            BuildReplyReader reader(sink);
            HTTPResponse rsp("http://127.0.0.1/cgi/u?op=bird&");
            rsp.set_status(c.status);
            for (size_t at = 0; at < c.body.size(); at += piece)
                ASSERT_TRUE(reader.Receive(rsp, c.body.data() + at, std::min(piece, c.body.size() - at)));
            EXPECT_EQ(reader.Accepted(rsp), accepted);
            EXPECT_EQ(sink.data, accepted ? expected : "");
            EXPECT_FALSE(reader.StoppedBySink());
        }
    }
}

// A sink that refuses what it is handed stops the transfer; the reply itself
// counts as accepted (the sink knows what was wrong).
TEST(BuildReplyReader, ASinkThatRefusesStopsTheDownload)
{
    std::vector<uint8_t> firmware = BirdWriter_NoiseBytes(size_t(2) << 20, 9);
    UpdateServerStandIn server;
    UpdateServerData::WriteDevice(server.dir(), kSerial, "1204", "1.10.2");
    UpdateServerData::WriteBuilds(server.dir(), kSerial, {{"1204", "1.10.2"}});
    UpdateServerData::WriteBird(server.dir(), kSerial, 1204, firmware);

    class Refusing : public BuildDataSink {
    public:
        bool Data(const char*, size_t length) override
        {
            seen += length;
            return false;
        }
        size_t seen = 0;
    } sink;
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", sink, server.url().c_str(), false));
    EXPECT_GT(sink.seen, 0u);
    EXPECT_LT(sink.seen, (firmware.size() + 2) / 3 * 4) << "the rest was never read";

    CollectingSink whole;
    EXPECT_TRUE(UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", whole, server.url().c_str(), false));
    EXPECT_EQ(whole.data.size(), (firmware.size() + 2) / 3 * 4);
    server.SetFaults("cut bird\n");
    CollectingSink cut;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", cut, server.url().c_str(), false));
}

TEST(LargeBuffer, AllocGivesWritableMemoryLargeOnHugePageBoundaries)
{
    const size_t sizes[] = {1, 4096, kLargeBufferBytes - 1, kLargeBufferBytes, (size_t(12) << 20) + 5};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        unsigned char* p = static_cast<unsigned char*>(LargeBuffer_Alloc(size));
        ASSERT_NE(p, nullptr);
        if (size >= kLargeBufferBytes) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
        }
        memset(p, 0xA5, size);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[size - 1], 0xA5);
        free(p);
    }
}

TEST(LargeBuffer, AdviceLeavesTheBytesAsTheyAre)
{
    std::vector<uint8_t> buffer = BirdWriter_NoiseBytes((size_t(9) << 20) + 3, 11);
    const std::vector<uint8_t> before = buffer;
    LargeBuffer_Advise(buffer.data() + 1, buffer.size() - 1);  // unaligned, large
    LargeBuffer_Advise(buffer.data(), 100);                    // small: left alone
    LargeBuffer_Advise(nullptr, buffer.size());                // nothing to advise
    EXPECT_TRUE(buffer == before);
}

}  // namespace
