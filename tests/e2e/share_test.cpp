// zentrel-share and the Updater as built, against the module stand-in on the
// virtual USB bus, each program a process of its own on that one bus:
// zentrel-share shares the module and names its server; a second
// zentrel-share, `Updater -D` and `Updater -U` are refused the module and
// told who holds it; after an interrupt zentrel-share exits 0 and leaves the
// module free. Servers announce themselves by multicast, so the tests that
// start one run inside a private network.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "bird_store_fixtures.h"
#include "bird_writer.h"
#include "child_process.h"
#include "cli_process.h"
#include "e2e_fixture.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"
#include "update_server_stand_in.h"

using namespace e2e;

namespace {

// Directory of the programs under test, fixed at build time; every run below starts a binary from
// here.
const std::string kBin = ZT_BIN_DIR;
// The last line of every refused command line on stderr, and the start of the `--help` output.
const char kUsage[] = "usage: zentrel-share -d SERIAL [-i IPV4]\n";

// `zt-module --usb` without a command: one virtual module on a bus that any
// number of programs join with the environment it prints.
class SharedBus {
public:
    explicit SharedBus(const std::vector<std::string>& extra = {})
    {
        int out[2];
        // On failure the constructor returns with pid_ still -1 and env_ empty, so Up() is false
        // and each test stops at its ASSERT.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        ChildCommand c;
        c.argv = {ModuleProgram(), "--usb", "--serial", "40F5849A", "--heartbeat", "0", "--log",
                  scratch_.path() + "/packets.log"};
        c.argv.insert(c.argv.end(), extra.begin(), extra.end());
        c.extra_env = kPreloadEnv;
        c.out = ChildStream::Fd(out[1]);
        std::string error;
        pid_ = ChildProcess_Start(c, &error);
        out_ = out[0];
        auto deadline = ChildClock::now() + std::chrono::seconds(20);
        std::string text;
        while (text.find("# waiting") == std::string::npos && ChildClock::now() < deadline) {
            std::string more = ChildProcess_ReadLine(out_, deadline);
            if (more.empty())
                break;
            text += more;
        }
        std::smatch m;
        // Captures the assignment without the `export ` prefix; for example, a line `export A_B=x`
        // yields `A_B=x`.
        std::regex line(R"(export ([A-Z_]+=[^\n]*)\n)");
        // Each search starts where the last match ended, so every export line is taken once, in
        // printed order.
        for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, line); it = m.suffix().first)
            env_.push_back(m[1]);
    }
    ~SharedBus()
    {
        // Only a started child is stopped, with 5 seconds to finish.
        if (pid_ > 0)
            ChildProcess_Stop(pid_, std::chrono::seconds(5));
        if (out_ >= 0)
            close(out_);
    }
    // kPreloadEnv with the bus's own entries.
    std::vector<std::string> Env() const
    {
        std::vector<std::string> env = kPreloadEnv;
        // Bus entries come after kPreloadEnv in the combined list.
        env.insert(env.end(), env_.begin(), env_.end());
        return env;
    }
    // Needs a started child and at least two exported entries. A failed pipe, a failed start or a
    // stall before the exports leaves it false.
    bool Up() const { return pid_ > 0 && env_.size() >= 2; }

private:
    ScratchDir scratch_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> env_;
};

// zentrel-share running in the background; its first line read.
class Share {
public:
    // Starts zentrel-share with `args` on `env`, with separate stdout and stderr pipes. It then
    // blocks up to 30 seconds for one stdout line, which the tests match against the sharing
    // announcement. Later output stays in the pipes until Stop() collects it.
    Share(const std::vector<std::string>& env, const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        ChildCommand c;
        c.argv = {kBin + "/zentrel-share"};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.extra_env = env;
        c.out = ChildStream::Fd(out[1]);
        c.err = ChildStream::Fd(err[1]);
        std::string error;
        pid_ = ChildProcess_Start(c, &error);
        out_ = out[0];
        err_ = err[0];
        // If nothing arrives in time, line_ holds whatever was read (possibly nothing), and the
        // tests' regex_match fails with it in the message.
        line_ = ChildProcess_ReadLine(out_, ChildClock::now() + std::chrono::seconds(30));
    }
    ~Share()
    {
        if (pid_ > 0)
            ChildProcess_Stop(pid_, std::chrono::seconds(5));
        if (out_ >= 0)
            close(out_);
        if (err_ >= 0)
            close(err_);
    }
    const std::string& Line() const { return line_; }
    // Sends the signal and collects the rest: exit status and output.
    ProcessResult Stop(int signal)
    {
        // Collect waits up to 15 seconds for the exit and gathers what is left on both streams
        // after the first line.
        kill(pid_, signal);
        ProcessResult r = ChildProcess_Collect(pid_, out_, err_, ChildClock::now() + std::chrono::seconds(15));
        // Reset so the destructor neither signals the finished process nor touches the descriptors
        // handed to Collect.
        pid_ = -1;
        out_ = err_ = -1;
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string line_;
};

TEST(ZentrelShare, BadCommandLinesAreRefusedWithTheUsage)
{
    // Each refusal must exit 1 with its message followed by the usage, and write nothing to
    // stdout. G is not hexadecimal, `140F5849A` has nine digits, 0 is excluded, and `10.0.0` has
    // only three parts.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "zentrel-share: which module? -d SERIAL is required\n"},
        {{"-d"}, "zentrel-share: missing value after: -d\n"},
        {{"-d", "40F5849G"}, "zentrel-share: not a serial number (1 to 8 hexadecimal digits, not 0): 40F5849G\n"},
        {{"-d", "140F5849A"}, "zentrel-share: not a serial number (1 to 8 hexadecimal digits, not 0): 140F5849A\n"},
        {{"-d", "0"}, "zentrel-share: not a serial number (1 to 8 hexadecimal digits, not 0): 0\n"},
        {{"-d", "40F5849A", "-i", "10.0.0"}, "zentrel-share: not an IPv4 address: 10.0.0\n"},
        {{"-d", "40F5849A", "-x"}, "zentrel-share: unknown option: -x\n"},
    };
    for (const auto& [args, message] : cases) {
        ProcessResult r = RunProgram(kBin + "/zentrel-share", args);
        EXPECT_EQ(r.exit_status, 1) << message;
        EXPECT_EQ(r.err, message + kUsage);
        EXPECT_EQ(r.out, "");
    }
    ProcessResult help = RunProgram(kBin + "/zentrel-share", {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind with position 0 only matches at the start, so this checks that the help text begins
    // with the usage.
    EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
}

TEST(ZentrelShare, TheManPageAndCompletionKnowEveryOption)
{
    const std::string page = ReadWholeFile(std::string(ZT_SOURCE_DIR) + "/dist/man/zentrel-share.1");
    const std::string completion = ReadWholeFile(std::string(ZT_SOURCE_DIR) + "/dist/zentrel-share.bash-completion");
    ASSERT_FALSE(page.empty());
    // The synopsis as roff source: `\fB` bold, `\fI` italic, `\fR` back to roman and `\-` a
    // hyphen.
    EXPECT_TRUE(Contains(page, "\\fBzentrel\\-share\\fR \\fB\\-d\\fR \\fISERIAL\\fR [\\fB\\-i\\fR \\fIIPV4\\fR]"));
    for (const char* option : {"\\fB\\-d\\fR", "\\fB\\-i\\fR", "\\fB\\-h\\fR", "SIGINT", "SIGTERM", "anyone"})
        EXPECT_TRUE(Contains(page, option)) << option;
    for (const char* option : {"-d", "-i", "--help"})
        EXPECT_TRUE(Contains(completion, option)) << option;
    // `bash -n` only parses the completion script, so this checks its syntax without running it.
    EXPECT_EQ(RunProgram("/bin/bash", {"-n", std::string(ZT_SOURCE_DIR) + "/dist/zentrel-share.bash-completion"})
                  .exit_status,
              0);
}

TEST(ZentrelShare, AnAbsentModuleIsReported)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // The bus holds only 40F5849A, so asking for 1A2B3C4D must be reported as absent.
    SharedBus bus;
    ASSERT_TRUE(bus.Up());
    ProcessResult r = RunProgram(kBin + "/zentrel-share", {"-d", "1A2B3C4D"}, bus.Env(), 30000);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "zentrel-share: no module [1A2B3C4D] on USB\n");
    EXPECT_EQ(r.out, "");
}

// The module held by another process that does not share it (the bus's
// "busy" fault): no server to name.
TEST(ZentrelShare, AModuleHeldWithoutServerIsInUseForTheUpdaterAndForASecondShare)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ScratchDir store;
    RefusingLoopbackPort no_server;
    // No SharedBus here. Each run gets its own zt-usb-bus with the module marked busy, running the
    // program given after `--`.
    ProcessResult share =
        RunCommandLine({kBin + "/zt-usb-bus", "--echo", "40F5849A", "--busy", "--", kBin + "/zentrel-share", "-d",
                        "40F5849A"},
                       30000);
    EXPECT_EQ(share.exit_status, 1);
    EXPECT_EQ(share.err, "zentrel-share: module [40F5849A] is in use by another process\n");
    const std::string image = store.path() + "/image.bird";
    // `-U` needs an image file, written from the sample content before the Updater runs.
    ASSERT_TRUE(BirdWriter_WriteFile(image, SampleBirdContent()));
    ProcessResult update =
        RunCommandLine({kBin + "/zt-usb-bus", "--echo", "40F5849A", "--busy", "--", kBin + "/Updater", "-U", "-d",
                        "40F5849A", "-f", image, "-u", no_server.url(), "-i", store.path()},
                       30000);
    EXPECT_EQ(update.exit_status, 1);
    // Contains, not equality, because the Updater's stderr may carry other lines around the
    // refusal.
    EXPECT_TRUE(Contains(update.err, "Failed to connect to module [40F5849A]: in use by another process\n"))
        << update.err;
}

TEST(ZentrelShare, SharesUntilInterruptedAndOthersAreToldWhereTheModuleIs)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    SharedBus bus;
    ASSERT_TRUE(bus.Up());
    ScratchDir store;
    RefusingLoopbackPort no_server;
    // The whole scenario runs once per signal on the same bus. This lets the SIGTERM pass also
    // show that the SIGINT pass left the module free for a new share.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        Share share(bus.Env(), {"-d", "40F5849A"});
        std::smatch m;
        // The port is not fixed, so it is captured from the announcement and reused in every
        // expected message.
        ASSERT_TRUE(std::regex_match(share.Line(),
                                     m, std::regex(R"(Sharing module \[40F5849A\] \(ZT-HUB-13\) at 127\.0\.0\.1:(\d+)\n)")))
            << share.Line();
        const std::string where = "127.0.0.1:" + m[1].str();

        // A second share, -D and -U: refused, and told where the module is.
        ProcessResult second = RunProgram(kBin + "/zentrel-share", {"-d", "40F5849A"}, bus.Env(), 30000);
        EXPECT_EQ(second.exit_status, 1);
        EXPECT_EQ(second.err,
                  "zentrel-share: module [40F5849A] is in use by another process (link server at " + where + ")\n");
        // Listing still exits 0 with the module held: stderr names the server, and stdout shows
        // the module with an error in place of its details.
        ProcessResult list = RunProgram(kBin + "/Updater", {"-D", "-i", store.path()}, bus.Env(), 30000);
        EXPECT_EQ(list.exit_status, 0);
        EXPECT_TRUE(Contains(list.err, "Module [40F5849A] is in use by another process (link server at " + where +
                                           ")\n"))
            << list.err;
        EXPECT_TRUE(Contains(list.out, "    40F5849A  [Error (5): Is someone else connected to this device?]\n"))
            << list.out;
        const std::string image = store.path() + "/image.bird";
        ASSERT_TRUE(BirdWriter_WriteFile(image, SampleBirdContent()));
        ProcessResult update = RunProgram(kBin + "/Updater",
                                          {"-U", "-d", "40F5849A", "-f", image, "-u", no_server.url(), "-i",
                                           store.path()},
                                          bus.Env(), 30000);
        EXPECT_EQ(update.exit_status, 1);
        EXPECT_TRUE(Contains(update.err, "Failed to connect to module [40F5849A]: in use by another process (link "
                                         "server at " +
                                             where + ")\n"))
            << update.err;

        // After the signal, zentrel-share must exit 0 and print nothing more on either stream.
        ProcessResult end = share.Stop(signal);
        EXPECT_EQ(end.exit_status, 0) << end.err;
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, "");
        // Nothing left behind: the module is free for the Updater again.
        ProcessResult after = RunProgram(kBin + "/Updater", {"-D", "-i", store.path()}, bus.Env(), 30000);
        // The listing's details row for the module reappears, which shows the share released it.
        EXPECT_TRUE(Contains(after.out, "    40F5849A  02       02      ZT-HUB-13      1.9.15 (      1187)"))
            << after.out << after.err;
        EXPECT_EQ(after.err, "");
    }
}

}  // namespace

namespace {

// A server on a network interface (-i) announces the module with beacons
// there: the Updater names it with that interface's address.
TEST(ZentrelShare, AServerOnANetworkInterfaceIsNamedWithItsAddress)
{
    // A private network rather than loopback only, since this server announces itself by multicast
    // on a real interface.
    ZT_IN_PRIVATE_NETWORK();
    SharedBus bus;
    ASSERT_TRUE(bus.Up());
    const std::string address = PrivateNetwork_Address();
    // With `-i`, the announcement must carry this same address, checked against m[1] below.
    Share share(bus.Env(), {"-d", "40F5849A", "-i", address});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(share.Line(), m,
                                 std::regex(R"(Sharing module \[40F5849A\] \(ZT-HUB-13\) at ([0-9.]+):(\d+)\n)")))
        << share.Line();
    EXPECT_EQ(m[1].str(), address);
    ScratchDir store;
    ProcessResult list = RunProgram(kBin + "/Updater", {"-D", "-i", store.path()}, bus.Env(), 30000);
    // The Updater learns the server from its beacons, so it must name the interface address with
    // the announced port.
    EXPECT_TRUE(Contains(list.err, "Module [40F5849A] is in use by another process (link server at " + address + ":" +
                                       m[2].str() + ")\n"))
        << list.err;
    EXPECT_EQ(share.Stop(SIGTERM).exit_status, 0);
}

}  // namespace
