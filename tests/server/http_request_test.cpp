/*
 * Tests HTTPRequest against a local update server, using HTTPResponse to hold each reply. It
 * covers how the URL is built from a base and a query map, how reply bodies build up chunk by
 * chunk, and how non-2xx statuses are returned rather than thrown. Transport failures must throw a
 * runtime_error carrying libcurl's own message text. The limit tests use short bounds on
 * connecting, on stalls and on body size, set by Short. They drive the server into fault modes
 * through command-line flags or SetFaults and check both the error text and how long GET took.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <numeric>
#include <regex>
#include <stdexcept>

#include "HTTPRequest.h"
#include "update_server_data.h"
#include "update_server_stand_in.h"

namespace {

using Query = std::map<std::string, std::string>;

// The text of the runtime_error GET throws, or "" when it returns.
std::string GetError(const std::string& url, const Query& query = {})
{
    // Only runtime_error is caught here; any other exception type still reaches the test.
    try {
        HTTPRequest::GET(url.c_str(), query);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string Base(const UpdateServerStandIn& server)
{
    return server.url().substr(0, server.url().size() - std::string("/cgi/u").size());
}

// Keys follow std::map byte order, so "B" (0x42) comes before "_" (0x5F), which comes before "b"
// (0x62). An empty query leaves the URL as it is, and a null URL acts as an empty one. Reserved
// characters such as "/?=@" and escapes already present pass through unchanged.
TEST(HTTPRequestURL, QueryInKeyOrderEachFollowedByAmpersand)
{
    struct Case {
        const char* url;
        Query query;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1/cgi/u", {}, "http://127.0.0.1/cgi/u"},
        {"http://127.0.0.1/cgi/u", {{"op", "hi"}, {"rv", "2"}}, "http://127.0.0.1/cgi/u?op=hi&rv=2&"},
        {"u", {{"sn", "1"}, {"op", "2"}, {"bld", "3"}}, "u?bld=3&op=2&sn=1&"},
        {"u", {{"fp", "A%20B%2f"}, {"k", "a.b-c_d~e:f/g@h!i$j'k(l)m*n+o,p;q=r?s[t]u"}},
         "u?fp=A%20B%2f&k=a.b-c_d~e:f/g@h!i$j'k(l)m*n+o,p;q=r?s[t]u&"},
        {"u", {{"b", "1"}, {"B", "2"}, {"_", "3"}}, "u?B=2&_=3&b=1&"},
        {"u", {{"", ""}}, "u?=&"},
        {nullptr, {{"op", "hi"}}, "?op=hi&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(HTTPRequest::BuildURL(c.url, c.query), c.expected);
    }
}

// A '%' stays as it is only when two hex digits follow it. In "%zz%4" both percent signs fail
// this, so each becomes %25. New escapes use uppercase hex, and '=' inside a value is not encoded.
TEST(HTTPRequestURL, BytesThatWouldBreakTheQueryArePercentEncoded)
{
    struct Case {
        std::string value;
        const char* expected;
    } cases[] = {
        {"1.10.2 beta", "u?fw=1.10.2%20beta&"},
        {"a&b=c", "u?fw=a%26b=c&"},
        {"x#y", "u?fw=x%23y&"},
        {"100%", "u?fw=100%25&"},       // a '%' that starts no escape
        {"%zz%4", "u?fw=%25zz%254&"},
        {"%41%7e", "u?fw=%41%7e&"},      // escapes made by the caller stay
        {"\t\r\n\x7f", "u?fw=%09%0D%0A%7F&"},
        {std::string("a\0b", 3), "u?fw=a%00b&"},
        {"\xc3\xa9", "u?fw=%C3%A9&"},     // UTF-8, byte by byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fw", c.value}}), c.expected);
    }
    // Keys are encoded the same way as values.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"a b", "1"}}), "u?a%20b=1&");
}

// process appends only the given count of bytes, so "cdef" with 3 adds "cde". A new response has
// status 0 and an empty body.
TEST(HTTPResponse, StartsEmptyAndAppendsInOrder)
{
    HTTPResponse rsp("http://127.0.0.1/x");
    EXPECT_EQ(rsp.get_request(), "http://127.0.0.1/x");
    EXPECT_EQ(rsp.get_status(), 0);
    EXPECT_STREQ(rsp.get_response(), "");
    rsp.process("ab", 2);
    rsp.process("cdef", 3);
    rsp.set_status(404);
    EXPECT_STREQ(rsp.get_response(), "abcde");
    EXPECT_EQ(rsp.get_status(), 404);
}

// The "status qu=500" fault makes op=qu answer 500. GET must return each status with its body
// rather than throw, and get_request must keep the full URL including the query.
TEST(HTTPRequestGet, EveryStatusReturnsWithItsBodyAndTheFullURL)
{
    UpdateServerStandIn server;
    UpdateServerData::WriteDevice(server.dir(), 0x40F5849A, "7", "1.0.0");
    server.SetFaults("status qu=500\n");
    struct Case {
        std::string path;
        Query query;
        int64_t status;
        std::string body;
        std::string target;
    } cases[] = {
        {"/cgi/u", {{"rv", "2"}, {"op", "hi"}}, 200, "ok\n", "/cgi/u?op=hi&rv=2&"},
        {"/nothing", {}, 404, "error: 404 /nothing\n", "/nothing"},
        {"/cgi/u", {{"op", "qu"}, {"sn", "40F5849A"}}, 500, "error: injected status 500\n", "/cgi/u?op=qu&sn=40F5849A&"},
        {"/cgi/u", {{"op", "nope"}}, 400, "error: unknown op 'nope'\n", "/cgi/u?op=nope&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string url = Base(server) + c.path;
        HTTPResponse rsp = HTTPRequest::GET(url.c_str(), c.query);
        EXPECT_EQ(rsp.get_status(), c.status);
        EXPECT_EQ(std::string(rsp.get_response()), c.body);
        EXPECT_EQ(rsp.get_request(), Base(server) + c.target);
        ASSERT_FALSE(server.Requests().empty());
        // The server logs each request as its method and target, so the last entry shows exactly
        // what GET sent.
        EXPECT_EQ(server.Requests().back(), "GET " + c.target);
    }
}

// The trace starts with the full URL. Each chunk is shown right-aligned in a 100-character field,
// so "ok\n" follows 97 spaces, with the response address in eight uppercase hex digits.
TEST(HTTPRequestGet, TracesTheRequestAndEveryChunk)
{
    UpdateServerStandIn server;
    TraceCapture trace(DEBUG_ServerComm);
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}, {"rv", "2"}});
    ASSERT_EQ(rsp.get_status(), 200);
    std::string text = trace.Text();
    EXPECT_EQ(text.find("GET(" + server.url() + "?op=hi&rv=2&)\n"), 0u) << text;
    std::regex chunk(R"(rcv_data called \(\.\.\., 1, 3, [0-9A-F]{8}\) \[ {97}ok\n\]\nrcv_data returns 3\n)");
    EXPECT_TRUE(std::regex_search(text, chunk)) << text;
}

// The body is "ok\n" and twelve lines such as "100;1.0.0\n", 125 bytes in all. Sent in 16-byte
// chunks, it should arrive as about eight pieces, and the sum of the traced sizes must equal the
// whole body.
TEST(HTTPRequestGet, BodyInSeveralChunksIsConcatenatedInOrder)
{
    UpdateServerStandIn server;
    std::vector<UpdateServerData::BuildLine> builds;
    std::string expected = "ok\n";
    for (int i = 0; i < 12; ++i) {
        builds.emplace_back(std::to_string(100 + i), "1." + std::to_string(i) + ".0");
        expected += builds.back().first + ";" + builds.back().second + "\n";
    }
    UpdateServerData::WriteDevice(server.dir(), 0x40F5849A, "100", "1.0.0");
    UpdateServerData::WriteBuilds(server.dir(), 0x40F5849A, builds);
    server.SetFaults("chunk builds=16\n");
    TraceCapture trace(DEBUG_ServerComm);
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "builds"}, {"sn", "40F5849A"}});
    EXPECT_EQ(rsp.get_status(), 200);
    EXPECT_EQ(std::string(rsp.get_response()), expected);

    // The server pauses between its chunks, so they arrive one by one.
    std::string text = trace.Text();
    std::regex returns(R"(rcv_data returns (\d+)\n)");
    std::vector<size_t> sizes;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), returns); it != std::sregex_iterator(); ++it)
        sizes.push_back(std::stoul((*it)[1]));
    EXPECT_GE(sizes.size(), 3u) << text;
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), expected.size());
}

// Each failure must throw a runtime_error whose text is exactly curl_easy_strerror of the code.
// "--cut hi" makes the server stop partway through the body, which libcurl reports as a partial
// file.
TEST(HTTPRequestGet, TransportFailuresThrowLibcurlsText)
{
    UpdateServerStandIn server({"--cut", "hi"});
    RefusingLoopbackPort down;
    struct Case {
        std::string url;
        CURLcode code;
    } cases[] = {
        {down.url(), CURLE_COULDNT_CONNECT},
        {"", CURLE_URL_MALFORMAT},
        {"nosuch://127.0.0.1/cgi/u", CURLE_UNSUPPORTED_PROTOCOL},
        {server.url(), CURLE_PARTIAL_FILE},  // the body stops halfway
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(GetError(c.url, {{"op", "hi"}}), curl_easy_strerror(c.code));
    }
}

// A 400 ms pause before answering is within the default limits, so the request still succeeds.
TEST(HTTPRequestGet, ServerThatStallsIsWaitedFor)
{
    UpdateServerStandIn server({"--stall", "hi=400"});
    auto start = std::chrono::steady_clock::now();
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(rsp.get_status(), 200);
    EXPECT_STREQ(rsp.get_response(), "ok\n");
}

// ---------------------------------------------------------------------------
// The bounds of a transfer, shortened: a server that connects but never
// answers, that stops in the middle of a body, or that sends too much.

// A loopback port whose listener never accepts and whose queue is full, so
// that a further connection attempt is left unanswered (its SYN dropped).
class UnansweredLoopbackPort {
public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // The backlog of 0 keeps the accept queue as small as the kernel allows.
    UnansweredLoopbackPort()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(listener_, 0) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        // Fill the accept queue until a connection is no longer completed at once.
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers_.push_back(fd);
            // The connects are non-blocking and their results are ignored. They only need to
            // occupy the queue, so a later connection gets no answer.
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }
    }
    // The filler sockets are closed before the listener that their connections are queued on.
    ~UnansweredLoopbackPort()
    {
        for (int fd : fillers_)
            close(fd);
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Connecting is bounded at 500 ms. The stall bound is given by the caller, and the body bound
// defaults to 1 MiB unless maxBody is passed.
HTTPLimits Short(long stallSeconds, uint64_t maxBody = uint64_t(1) << 20)
{
    HTTPLimits limits;
    limits.connectTimeoutMs = 500;
    limits.stallSeconds = stallSeconds;
    limits.maxBodyBytes = maxBody;
    return limits;
}

// The text GET throws with these limits ("" when it returns), and how long it took.
std::pair<std::string, double> TimedError(const std::string& url, const Query& query, const HTTPLimits& limits)
{
    auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        HTTPRequest::GET(url.c_str(), query, limits);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    return {error, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// A silent server must fail with libcurl's timeout text once about one second passes without
// progress. A connection that is never accepted must end through the 500 ms connect bound, before
// the stall bound could.
TEST(HTTPRequestLimits, SilentServersEndWithinTheBound)
{
    const std::string timeout = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    struct Case {
        const char* name;
        std::vector<std::string> faults;  // for the stand-in; none: a port that never answers
        double at_least;
        double below;
    } cases[] = {
        {"silent before the headers", {"--stall", "hi=20000"}, 1.0, 4.0},
        {"silent after the headers and part of the body", {"--pause", "hi=20000"}, 1.0, 4.0},
        // The connection bound (0.5 s) ends it, before the stall bound could.
        {"connection never accepted", {}, 0.5, 0.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one of these is created per case. Each lives until the end of the iteration, so the
        // port or server is still there while GET runs.
        std::unique_ptr<UpdateServerStandIn> server;
        std::unique_ptr<UnansweredLoopbackPort> unanswered;
        std::string url;
        if (c.faults.empty()) {
            unanswered = std::make_unique<UnansweredLoopbackPort>();
            url = unanswered->url();
        } else {
            server = std::make_unique<UpdateServerStandIn>(c.faults);
            url = server->url();
        }
        auto [error, seconds] = TimedError(url, {{"op", "hi"}}, Short(1));
        EXPECT_EQ(error, timeout);
        // 50 ms of slack below the lower bound allows for timer rounding.
        EXPECT_GE(seconds, c.at_least - 0.05);
        EXPECT_LT(seconds, c.below);
    }
}

TEST(HTTPRequestLimits, SlowButMovingTransferCompletes)
{
    // About two seconds in 4-byte chunks 20 ms apart, under a 1 s stall bound.
    UpdateServerStandIn server({"--chunk", "builds=4"});
    std::vector<UpdateServerData::BuildLine> builds;
    std::string expected = "ok\n";
    for (int i = 0; i < 40; ++i) {
        builds.emplace_back(std::to_string(100 + i), "1." + std::to_string(i) + ".0");
        expected += builds.back().first + ";" + builds.back().second + "\n";
    }
    UpdateServerData::WriteDevice(server.dir(), 0x40F5849A, "100", "1.0.0");
    UpdateServerData::WriteBuilds(server.dir(), 0x40F5849A, builds);
    auto start = std::chrono::steady_clock::now();
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "builds"}, {"sn", "40F5849A"}}, Short(1));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(rsp.get_status(), 200);
    EXPECT_EQ(std::string(rsp.get_response()), expected);
}

// A body exactly at the bound is accepted, and one byte over it is refused, with or without an
// announced length.
TEST(HTTPRequestLimits, BodiesPastTheBoundAreRefused)
{
    // "huge hi=1" pads the reply to exactly 1 MiB; with "chunk" it comes
    // without a length, so only the bytes themselves tell.
    const uint64_t mib = uint64_t(1) << 20;
    const std::string exceeded = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
    struct Case {
        std::vector<std::string> faults;
        uint64_t bound;
        std::string error;
    } cases[] = {
        {{"--huge", "hi=1"}, mib, ""},
        {{"--huge", "hi=1"}, mib - 1, exceeded},
        {{"--huge", "hi=64"}, mib, exceeded},
        {{"--huge", "hi=1", "--chunk", "hi=65536"}, mib, ""},
        {{"--huge", "hi=1", "--chunk", "hi=65536"}, mib - 1, exceeded},
        {{"--huge", "hi=64", "--chunk", "hi=262144"}, mib, exceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.faults) + " bound " + std::to_string(c.bound));
        UpdateServerStandIn server(c.faults);
        auto [error, seconds] = TimedError(server.url(), {{"op", "hi"}}, Short(5, c.bound));
        EXPECT_EQ(error, c.error);
        // A refused body must end the transfer well before the 5 s stall bound.
        EXPECT_LT(seconds, 5.0) << "a refused body ends the transfer at once";
    }
    // Accepted whole when it fits.
    UpdateServerStandIn server({"--huge", "hi=1"});
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}}, Short(5, mib));
    // The accepted body must be exactly 1 MiB and start with the "ok\n" line.
    EXPECT_EQ(rsp.response.size(), mib);
    EXPECT_EQ(rsp.response.substr(0, 4), "ok\nA");
}

// The announced length promises more bytes than are sent, so the result is a partial-file error
// rather than a short body.
TEST(HTTPRequestLimits, ABodyShorterThanAnnouncedFails)
{
    UpdateServerStandIn server({"--huge", "hi=1", "--cut", "hi"});
    auto [error, seconds] = TimedError(server.url(), {{"op", "hi"}}, Short(5));
    EXPECT_EQ(error, curl_easy_strerror(CURLE_PARTIAL_FILE));
}

// The saved defaults are put back at the end so that later tests use the normal limits. A failed
// EXPECT does not stop the test before that restore.
TEST(HTTPRequestLimits, GetWithoutLimitsUsesTheDefaultOnes)
{
    HTTPLimits saved = HTTPRequest::DefaultLimits();
    HTTPRequest::SetDefaultLimits(Short(1));
    UpdateServerStandIn server({"--pause", "hi=20000"});
    EXPECT_EQ(GetError(server.url(), {{"op", "hi"}}), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    HTTPRequest::SetDefaultLimits(saved);
    EXPECT_EQ(HTTPRequest::DefaultLimits().stallSeconds, saved.stallSeconds);
}

// _rcv_data returns size times count and appends the chunk. In the trace, chunks under 100 bytes
// are left-padded with spaces, longer ones are cut to their first 100 bytes, and an empty chunk
// shows 100 spaces.
TEST(RcvData, AppendsTheChunkAndTracesAtMostItsFirst100Bytes)
{
    HTTPResponse rsp("u");
    char address[9];
    // Casting to unsigned keeps the low 32 bits of the pointer, the same eight hex digits the
    // trace prints.
    snprintf(address, sizeof(address), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&rsp)));
    TraceCapture trace(DEBUG_ServerComm);
    // Chunks carry no terminator: exact-size buffers let the sanitizer catch
    // any read past their end.
    std::vector<char> small(5, 'h');
    std::vector<char> large(150);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(_rcv_data(small.data(), 1, small.size(), &rsp), 5u);
    EXPECT_EQ(_rcv_data(large.data(), 1, large.size(), &rsp), 150u);
    EXPECT_EQ(_rcv_data(large.data(), 1, 0, &rsp), 0u);

    EXPECT_EQ(std::string(rsp.get_response()), std::string(5, 'h') + std::string(large.begin(), large.end()));
    std::string expected = "rcv_data called (..., 1, 5, " + std::string(address) + ") [" + std::string(95, ' ') +
                           "hhhhh]\nrcv_data returns 5\n" + "rcv_data called (..., 1, 150, " + address + ") [" +
                           std::string(large.begin(), large.begin() + 100) + "]\nrcv_data returns 150\n" +
                           "rcv_data called (..., 1, 0, " + address + ") [" + std::string(100, ' ') +
                           "]\nrcv_data returns 0\n";
    EXPECT_EQ(trace.Text(), expected);
}

}  // namespace
