#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "UpdateServerRequest.h"
#include "update_server_data.h"
#include "update_server_stand_in.h"

namespace {

using BuildMap = UpdateServerRequest::BuildMap;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kFingerprint[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
const char* const kToken = "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";

// One stand-in for the whole suite; each test sets the faults it needs.
class UpdateServerRequestTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new UpdateServerStandIn();
        const std::string& dir = server_->dir();
        UpdateServerData::WriteDevice(dir, kSerial, "1204", "1.10.2", kToken);
        UpdateServerData::WriteBuilds(dir, kSerial, {{"1130", "1.4.0"}, {"1204", "1.10.2"}, {"1021", "1.2.7"}});
        firmware_ = new std::vector<uint8_t>();
        for (int i = 0; i < 3000; ++i)
            firmware_->push_back(static_cast<uint8_t>(i * 7 + i / 256));
        UpdateServerData::WriteBird(dir, kSerial, 1204, *firmware_);
        UpdateServerData::AddRecovery(dir, {{kFingerprint[0], kFingerprint[1], kFingerprint[2], kFingerprint[3]},
                                            0x1A2B3C4D,
                                            305});
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete firmware_;
    }
    void SetUp() override { server_->SetFaults(""); }

    static const char* url() { return server_->url().c_str(); }
    // The reply every operation gets from now on.
    static void Reply(const std::string& escaped) { server_->SetFaults("raw *=" + escaped + "\n"); }

    static UpdateServerStandIn* server_;
    static std::vector<uint8_t>* firmware_;
};

UpdateServerStandIn* UpdateServerRequestTest::server_ = nullptr;
std::vector<uint8_t>* UpdateServerRequestTest::firmware_ = nullptr;

TEST_F(UpdateServerRequestTest, EachOperationSendsItsExactQuery)
{
    std::string s1, s2;
    BuildMap builds;
    uint32_t serial = 0, build = 0;
    struct Case {
        const char* target;
        std::function<bool()> call;
    } cases[] = {
        {"/cgi/u?op=hi&rv=2&", [&] { return UpdateServerRequest::ping(url()); }},
        {"/cgi/u?op=qu&sn=40F5849A&", [&] { return UpdateServerRequest::QueryBuild(kSerial, s1, s2, url()); }},
        {"/cgi/u?bld=1204&fw=1.10.2&no_cal=false&op=bird&sn=40F5849A&",
         [&] { return UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", s1, url(), false); }},
        {"/cgi/u?bld=1204&fw=1.10.2&no_cal=true&op=bird&sn=40F5849A&",
         [&] { return UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", s1, url(), true); }},
        {"/cgi/u?op=builds&sn=40F5849A&", [&] { return UpdateServerRequest::GetBuildList(kSerial, builds, url()); }},
        {"/cgi/u?brief=true&fp=12345678%209ABCDEF0%200F1E2D3C%204B5A6978&op=fix&",
         [&] { return UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url()); }},
        {"/cgi/u?json=false&op=ent_jwt&sn=40F5849A&", [&] { return UpdateServerRequest::GetDeviceJWT(kSerial, s1, url()); }},
        {"/cgi/u?op=qu&sn=0000000A&", [&] { return !UpdateServerRequest::QueryBuild(10, s1, s2, url()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(c.call());
        ASSERT_FALSE(server_->Requests().empty());
        EXPECT_EQ(server_->Requests().back(), std::string("GET ") + c.target);
    }
}

TEST_F(UpdateServerRequestTest, AnswersFromTheServerReachTheOutputs)
{
    EXPECT_TRUE(UpdateServerRequest::ping(url()));

    std::string build, version;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, version, url()));
    EXPECT_EQ(build, "1204");
    EXPECT_EQ(version, "1.10.2");

    std::string data;
    ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, version.c_str(), build.c_str(), data, url(), false));
    size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&free)> bytes(
        UpdateServerRequest::base64_decode(data.c_str(), data.size(), &length), &free);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes.get(), bytes.get() + length), *firmware_);

    BuildMap builds{{"stale", "x"}};
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url()));
    EXPECT_EQ(builds, (BuildMap{{"1021", "1.2.7"}, {"1130", "1.4.0"}, {"1204", "1.10.2"}}));

    uint32_t serial = 0, recovery_build = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &recovery_build, url()));
    EXPECT_EQ(serial, 0x1A2B3C4Du);
    EXPECT_EQ(recovery_build, 305u);

    std::string jwt;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, jwt, url()));
    EXPECT_EQ(jwt, kToken);
}

TEST_F(UpdateServerRequestTest, QueryBuildReplyGrammar)
{
    struct Case {
        const char* reply;  // escaped
        bool result;
        const char* build;
        const char* version;
    } cases[] = {
        {"ok\\n", true, "keep", "keep"},
        {"ok\\n77\\n", true, "77", "keep"},
        {"okay\\n77\\n1.2.3\\n", true, "77", "1.2.3"},
        {"OK\\n77\\n1.2.3\\n", false, "keep", "keep"},
        {"error: no such module\\n", false, "keep", "keep"},
        {"", false, "keep", "keep"},
        {"ok\\r\\n1204\\r\\n1.10.2\\r\\n", true, "1204\r", "1.10.2"},
        {"\\n\\nok\\n\\n\\n88\\n\\n2.0.0", true, "88", "2.0.0"},
        {"ok\\n9\\n\\r\\n3.1.4\\r", true, "9", "3.1.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        std::string build = "keep", version = "keep";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(kSerial, build, version, url()), c.result);
        EXPECT_EQ(build, c.build);
        EXPECT_EQ(version, c.version);
    }
}

TEST_F(UpdateServerRequestTest, GetBuildListReplyGrammar)
{
    struct Case {
        const char* reply;
        bool result;
        BuildMap builds;
    } cases[] = {
        {"ok\\n101;1.0.0\\n\\n12\\n102;1.1.0\\r\\n", true, {{"101", "1.0.0"}, {"102", "1.1.0"}}},
        {"ok\\n101;1.0.0\\n101;9.9.9\\n", true, {{"101", "1.0.0"}}},
        {"ok\\n103\\r\\n104;\\n;;;\\n\\r\\r\\r\\n105;2.0.0;extra\\n", true, {{"103", ""}, {"104", ""}, {"105", "2.0.0"}}},
        {"ok\\n", true, {}},
        {"Ok\\n101;1.0.0\\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        BuildMap builds{{"stale", "1.0.0"}};
        EXPECT_EQ(UpdateServerRequest::GetBuildList(kSerial, builds, url()), c.result);
        EXPECT_EQ(builds, c.builds);
    }
}

TEST_F(UpdateServerRequestTest, GetBuildDataLine)
{
    struct Case {
        const char* faults;
        bool result;
        const char* data;
    } cases[] = {
        {"raw bird=ok\\nQUJD\\n", true, "QUJD"},
        {"raw bird=ok\\r\\nQUJD\\r\\n", true, "QUJD"},
        {"crlf bird\nraw bird=ok\\nQUJD\\n", true, "QUJD"},
        {"empty bird", true, ""},
        {"raw bird=ok", true, ""},
        {"refuse bird", false, "stale"},
        {"status bird=503", false, "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->SetFaults(std::string(c.faults) + "\n");
        std::string data = "stale";
        EXPECT_EQ(UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", data, url(), false), c.result);
        EXPECT_EQ(data, c.data);
    }
}

TEST_F(UpdateServerRequestTest, GetRecoveryInfoLines)
{
    struct Case {
        const char* reply;
        bool result;
        uint32_t serial;
        uint32_t build;
    } cases[] = {
        {"ok\\n40f5849a\\n1204\\n", true, 0x40F5849A, 1204},
        {"ok\\n0x1A2B3C4D\\r\\n0x10\\r\\n", true, 0x1A2B3C4D, 16},
        {"ok\\nABCDEF01\\n0123\\n", true, 0xABCDEF01, 123},
        {"ok\\n1A2B3C4D\\n", true, 0x1A2B3C4D, 7},
        {"ok\\n", true, 5, 7},
        {"no\\n40F5849A\\n1\\n", false, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        uint32_t serial = 5, build = 7;
        EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url()), c.result);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(build, c.build);
    }
}

TEST_F(UpdateServerRequestTest, DeviceTokenChecks)
{
    struct Case {
        const char* reply;
        bool result;
        const char* jwt;
    } cases[] = {
        {"ok\\naa.bb.cc\\n", true, "aa.bb.cc"},
        {"ok\\naa.bb.cc\\r\\n", true, "aa.bb.cc"},
        {"ok\\nhead.body.sig.more\\n", true, "head.body.sig.more"},
        {"ok\\naa.b.cc\\n", false, "keep"},
        {"ok\\nabcdef\\n", false, "keep"},
        {"ok\\naa.bb.c\\n", false, "keep"},
        {"ok\\naa..bb.cc\\n", false, "keep"},
        {"ok\\n.aa.bb.cc\\n", false, "keep"},
        {"ok\\naa.bb.\\r\\n", false, "keep"},
        {"ok\\nab\\n", false, "keep"},
        {"ok\\n", false, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        std::string jwt = "keep";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(kSerial, jwt, url()), c.result);
        EXPECT_EQ(jwt, c.jwt);
    }
}

TEST_F(UpdateServerRequestTest, RefusalsAreTracedWithTheOperationName)
{
    std::string get = server_->url();
    struct Case {
        const char* faults;
        std::function<bool()> call;
        std::string trace;  // after the GET(...) and rcv_data lines
    } cases[] = {
        {"status bird=500", [] { std::string d; return UpdateServerRequest::GetBuild(kSerial, "1.10.2", "1204", d, url(), false); },
         "GetBuild ==> [500] [error: injected status 500\n]\n"},
        {"raw hi=busy\nstatus hi=503", [] { return UpdateServerRequest::ping(url()); }, "PING ==> [503] [busy]\n"},
        {"refuse qu=OK", [] { std::string b, v; return UpdateServerRequest::QueryBuild(kSerial, b, v, url()); },
         "ServerCommClass: QueryBuild failed [" + get + "?op=qu&sn=40F5849A&]\n"},
        {"refuse ent_jwt", [] { std::string t; return UpdateServerRequest::GetDeviceJWT(kSerial, t, url()); },
         "ServerCommClass: GetDeviceJWT failed [" + get + "?json=false&op=ent_jwt&sn=40F5849A&]\n"},
        {"raw builds=", [] { BuildMap m; return UpdateServerRequest::GetBuildList(kSerial, m, url()); },
         "ServerCommClass: GetBuildList failed [" + get + "?op=builds&sn=40F5849A&]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->SetFaults(std::string(c.faults) + "\n");
        TraceCapture trace(DEBUG_ServerComm);
        EXPECT_FALSE(c.call());
        std::string text = trace.Text();
        ASSERT_GE(text.size(), c.trace.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.trace.size()), c.trace) << text;
    }
}

TEST_F(UpdateServerRequestTest, EntriesAndRecoveryLinesAreTraced)
{
    Reply("ok\\n101;1.0.0\\n101;9.9.9\\n102345678901;1.22.333.4444\\n");
    TraceCapture trace(DEBUG_ServerComm);
    BuildMap builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url()));
    std::string text = trace.Text();
    EXPECT_NE(text.find("GetBuildList processing entry: [101;1.0.0]\nGetBuildList [101][1.0.0]\n"
                        "GetBuildList processing entry: [101;9.9.9]\n"
                        "GetBuildList processing entry: [102345678901;1.22.333.4444]\n"
                        "GetBuildList [1023456789][1.22.333.4]\n"),
              std::string::npos)
        << text;

    Reply("ok\\n40F5849A\\n1204\\n");
    TraceCapture trace2(DEBUG_ServerComm);
    uint32_t serial = 0, build = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, url()));
    EXPECT_NE(trace2.Text().find("GetRecoveryInfo [ok][40F5849A][1204]\n"), std::string::npos) << trace2.Text();
}

TEST_F(UpdateServerRequestTest, TransportFailureIsAFalseResultWithLibcurlsText)
{
    RefusingLoopbackPort port;
    std::string down = port.url();
    std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    std::string b = "b", v = "v";
    BuildMap builds{{"stale", "1"}};
    uint32_t serial = 1, build = 2;
    TraceCapture trace(DEBUG_ServerComm);
    EXPECT_FALSE(UpdateServerRequest::ping(down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, b, v, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "1", "2", b, down.c_str(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, &serial, &build, down.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kSerial, v, down.c_str()));
    EXPECT_EQ(b, "b");
    EXPECT_EQ(v, "v");
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(build, 2u);
    std::string text = trace.Text();
    for (const char* name : {"ping", "QueryBuild", "GetBuild", "GetBuildList", "GetRecoveryInfo", "GetDeviceJWT"})
        EXPECT_NE(text.find(std::string(name) + " ==> [" + refused + "]\n"), std::string::npos) << name << "\n" << text;
}

TEST(UpdateServerRequestDefaults, DefaultEndpointIsTheQueryPathOverHTTP)
{
    std::string url = UpdateServerRequest::default_url;
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 6), "/cgi/u");
}

}  // namespace
