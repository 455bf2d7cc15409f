// The update-server stand-in itself: command line, data directory answers,
// faults file, shutdown and the sample data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "platform_scratch.h"
#include "update_server_data.h"
#include "update_server_stand_in.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(UpdateServerStandInProgram, HelpAndBadCommandLines)
{
    ProcessResult help = RunUpdateServer({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("Usage: zt-update-server --data DIR", 0), 0u) << help.out;

    ScratchDir data;
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        const char* message;
    } cases[] = {
        {{}, 2, "--data DIR is required"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--data"}, 2, "option '--data' needs an argument"},
        {{"data"}, 2, "unexpected argument 'data'"},
        {{"--data", data.path(), "--port", "70000"}, 2, "bad port '70000'"},
        {{"--data", data.path(), "--status", "bird=99"}, 2, "CODE from 100 to 599"},
        {{"--data", data.path(), "--stall=ping=5"}, 2, "unknown operation 'ping'"},
        {{"--data", data.path(), "--raw", "qu=ok\\q"}, 2, "bad escape"},
        {{"--data", data.path(), "--empty", "bird=1"}, 2, "empty takes no value"},
        {{"--data", data.path(), "--cert", "c.pem"}, 2, "--cert and --key go together"},
        {{"--data", data / "missing"}, 1, "does not exist"},
        {{"--data", data.path(), "--cert", data / "no.pem", "--key", data / "no.key"}, 1, "cannot load certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ProcessResult run = RunUpdateServer(c.args);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(UpdateServerStandInProgram, PortInUseIsAnError)
{
    UpdateServerStandIn first;
    ProcessResult second = RunUpdateServer({"--data", first.dir(), "--port", std::to_string(first.port())});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_TRUE(Contains(second.err, "cannot listen on 127.0.0.1:" + std::to_string(first.port()))) << second.err;
}

TEST(UpdateServerStandInProgram, RefusesWhatTheDataDirectoryDoesNotHold)
{
    UpdateServerStandIn server;
    UpdateServerData::WriteDevice(server.dir(), 0x40F5849A, "", "");
    UpdateServerData::WriteBuilds(server.dir(), 0x40F5849A, {{"7", "1.0.0"}, {"8", "1.1.0"}});
    UpdateServerData::WriteBird(server.dir(), 0x40F5849A, 8, {1, 2, 3});
    struct Case {
        std::map<std::string, std::string> query;
        const char* body;
    } cases[] = {
        {{{"op", "qu"}, {"sn", "0000000A"}}, "error: unknown serial number 0000000A\n"},
        {{{"op", "qu"}, {"sn", "40F5849"}}, "error: bad serial number\n"},
        {{{"op", "qu"}, {"sn", "40f5849a"}}, "error: no current build for 40F5849A\n"},
        {{{"op", "ent_jwt"}, {"sn", "40F5849A"}, {"json", "false"}}, "error: no token for 40F5849A\n"},
        {{{"op", "ent_jwt"}, {"sn", "40F5849A"}}, "error: only json=false is supported\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "9"}, {"fw", "1"}, {"no_cal", "false"}},
         "error: no build 9 for 40F5849A\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "7"}, {"fw", "1"}, {"no_cal", "false"}},
         "error: no firmware file for build 7\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "8"}, {"fw", "1"}, {"no_cal", "yes"}},
         "error: no_cal must be true or false\n"},
        {{{"op", "bird"}, {"sn", "40F5849A"}, {"bld", "8"}, {"fw", "1"}, {"no_cal", "true"}}, "ok\nAQID\n"},
        {{{"op", "fix"}, {"brief", "true"}, {"fp", "1%202%203%204"}}, "error: bad fingerprint\n"},
        {{{"op", "fix"}, {"brief", "true"}, {"fp", "00000001%2000000002%2000000003%2000000004"}},
         "error: unknown fingerprint\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HTTPResponse rsp = HTTPRequest::GET(server.url().c_str(), c.query);
        EXPECT_EQ(rsp.get_status(), 200);
        EXPECT_EQ(std::string(rsp.get_response()), c.body);
    }
}

TEST(UpdateServerStandInProgram, FaultsFileIsReadPerRequestAfterTheOptions)
{
    UpdateServerStandIn server({"--status", "hi=500", "--stall", "qu=1"});
    auto status = [&] { return HTTPRequest::GET(server.url().c_str(), {{"op", "hi"}}).get_status(); };
    EXPECT_EQ(status(), 500);
    server.SetFaults("# later directives win\nstatus hi=502\n");
    EXPECT_EQ(status(), 502);
    server.SetFaults("status *=503\nbogus hi\nstall hi=x\n");
    EXPECT_EQ(status(), 503);
    EXPECT_TRUE(Contains(server.LogText(), "faults: unknown fault 'bogus': bogus hi")) << server.LogText();
    EXPECT_TRUE(Contains(server.LogText(), "faults: stall needs OP=MS")) << server.LogText();
    server.SetFaults("");
    EXPECT_EQ(status(), 500);
}

TEST(UpdateServerStandInProgram, StopsPromptlyWhileARequestStalls)
{
    auto server = std::make_unique<UpdateServerStandIn>(std::vector<std::string>{"--stall", "hi=600000"});
    std::thread client([url = server->url()] {
        try {
            HTTPRequest::GET(url.c_str(), {{"op", "hi"}});
        } catch (const std::exception&) {
            // Either answer is fine: the point is that the server goes.
        }
    });
    while (server->Requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    client.join();
}

TEST(UpdateServerStandInProgram, SampleDataServesSortableBuildsOfRealBirdFiles)
{
    UpdateServerStandIn server;
    ProcessResult made = RunUpdateServer({"--make-sample", server.dir()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_TRUE(Contains(made.out, "sample data written to " + server.dir())) << made.out;

    UpdateServerRequest::BuildMap builds;
    ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, server.url().c_str()));
    std::vector<UpdateServerRequest::BuildEntry> expected = {
        {"1204", "1.10.2"}, {"1187", "1.9.15"}, {"1130", "1.4.0"}, {"1021", "1.2.7"}};
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(builds), expected);

    std::string build, version;
    ASSERT_TRUE(UpdateServerRequest::QueryBuild(0x40F5849A, build, version, server.url().c_str()));
    EXPECT_EQ(build + " " + version, "1204 1.10.2");
    for (const auto& [number, text] : expected) {
        SCOPED_TRACE(number);
        std::string data;
        ASSERT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, version.c_str(), number.c_str(), data,
                                                  server.url().c_str(), false));
        size_t length = 0;
        std::unique_ptr<unsigned char, decltype(&free)> bytes(
            UpdateServerRequest::base64_decode(data.c_str(), data.size(), &length), &free);
        ASSERT_TRUE(bytes);
        BirdFile bird;
        ASSERT_TRUE(bird.LoadBytes(bytes.get(), length));
        EXPECT_EQ(bird.GetVersion(), text);
        EXPECT_EQ(bird.GetBuild(), std::stoul(number));
        EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
    }

    uint32_t fp[4] = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    uint32_t serial = 0, recovery_build = 0;
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &recovery_build, server.url().c_str()));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(recovery_build, 1204u);
    std::string jwt;
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(0x1A2B3C4D, jwt, server.url().c_str()));
}

}  // namespace
