#include <curl/curl.h>
#include <gtest/gtest.h>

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

TEST(HTTPRequestURL, QueryInKeyOrderUnencodedEachFollowedByAmpersand)
{
    struct Case {
        const char* url;
        Query query;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1/cgi/u", {}, "http://127.0.0.1/cgi/u"},
        {"http://127.0.0.1/cgi/u", {{"op", "hi"}, {"rv", "2"}}, "http://127.0.0.1/cgi/u?op=hi&rv=2&"},
        {"u", {{"sn", "1"}, {"op", "2"}, {"bld", "3"}}, "u?bld=3&op=2&sn=1&"},
        {"u", {{"fp", "A%20B"}, {"k", "a b&c"}}, "u?fp=A%20B&k=a b&c&"},
        {"u", {{"b", "1"}, {"B", "2"}, {"_", "3"}}, "u?B=2&_=3&b=1&"},
        {"u", {{"", ""}}, "u?=&"},
        {nullptr, {{"op", "hi"}}, "?op=hi&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(HTTPRequest::BuildURL(c.url, c.query), c.expected);
    }
}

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
        EXPECT_EQ(server.Requests().back(), "GET " + c.target);
    }
}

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

TEST(HTTPRequestGet, ServerThatStallsIsWaitedFor)
{
    UpdateServerStandIn server({"--stall", "hi=400"});
    auto start = std::chrono::steady_clock::now();
    HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(rsp.get_status(), 200);
    EXPECT_STREQ(rsp.get_response(), "ok\n");
}

TEST(RcvData, AppendsTheChunkAndTracesAtMostItsFirst100Bytes)
{
    HTTPResponse rsp("u");
    char address[9];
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
