// The private-network runner (scripts/netns-run) and the test helper built
// on it: what the command sees inside, exit statuses, the refusal when no
// namespace can be made, and signals that end everything inside.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli_process.h"
#include "platform_scratch.h"
#include "private_network.h"

namespace {

using namespace std::chrono_literals;

ProcessResult RunInside(const std::vector<std::string>& options, const std::string& script,
                        const std::vector<std::string>& env = {})
{
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--", "/bin/sh", "-c", script});
    return RunProgram(PrivateNetwork_Runner(), args, env);
}

#define SKIP_WITHOUT_NAMESPACES(result)                                                       \
    if ((result).exit_status == 77) GTEST_SKIP() << "no private network namespace: " << (result).err

TEST(NetnsRun, InterfacesInside)
{
    struct Case {
        std::vector<std::string> options;
        const char* interfaces;  // ls /sys/class/net
        const char* ipv4;        // interface and address, one per line
        const char* address;     // $ZT_NETNS_ADDRESS
    } cases[] = {
        {{}, "lo v0 v1", "lo 127.0.0.1/8\nv0 10.77.0.1/24\n", "10.77.0.1"},
        {{"--address", "10.9.8.7/16"}, "lo v0 v1", "lo 127.0.0.1/8\nv0 10.9.8.7/16\n", "10.9.8.7"},
        {{"--loopback-only"}, "lo", "lo 127.0.0.1/8\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interfaces + std::string(" ") + c.address);
        ProcessResult r = RunInside(c.options,
                                    "echo $(ls /sys/class/net); ip -o -4 addr | awk '{print $2, $4}';"
                                    "echo \"[$ZT_NETNS][$ZT_NETNS_ADDRESS]\"; ip route get 8.8.8.8 || echo no-route");
        SKIP_WITHOUT_NAMESPACES(r);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.interfaces) + "\n" + c.ipv4 + "[1][" + c.address + "]\nno-route\n");
    }
}

TEST(NetnsRun, ExitStatusAndStreamsOfTheCommand)
{
    struct Case {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"echo out; echo err >&2; exit 3", 3},
        {"kill -9 $$", 128 + 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessResult r = RunInside({}, c.script);
        SKIP_WITHOUT_NAMESPACES(r);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        if (c.status == 3) {
            EXPECT_EQ(r.out, "out\n");
            EXPECT_EQ(r.err, "err\n");
        }
    }
}

TEST(NetnsRun, BadCommandLines)
{
    const std::vector<std::string> cases[] = {{}, {"--"}, {"--address", "10.0.0.1", "--", "true"},
                                              {"--frobnicate", "true"}};
    for (const auto& args : cases) {
        ProcessResult r = RunProgram(PrivateNetwork_Runner(), args);
        EXPECT_EQ(r.exit_status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("netns-run: "), std::string::npos) << r.err;
    }
    ProcessResult help = RunProgram(PrivateNetwork_Runner(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: scripts/netns-run"), std::string::npos);
}

// Without the rights to make namespaces unshare fails: the command must not
// run at all (never outside), and the status says why.
TEST(NetnsRun, RefusesWhenNoNamespaceCanBeMade)
{
    ScratchDir dir;
    std::string fake = dir.write("unshare", "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    std::string path = "PATH=" + dir.path() + ":" + getenv("PATH");
    ProcessResult r = RunProgram(PrivateNetwork_Runner(), {"--", "/bin/sh", "-c", "echo RAN"}, {path});
    EXPECT_EQ(r.exit_status, 77);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot make a private network namespace"), std::string::npos) << r.err;

    // Nor when the namespace comes up but cannot be set up: here `ip` fails.
    std::string fake_ip = dir.write("ip", "#!/bin/sh\necho 'RTNETLINK answers: Operation not permitted' >&2\nexit 2\n");
    ASSERT_EQ(chmod(fake_ip.c_str(), 0755), 0);
    ASSERT_EQ(unlink(fake.c_str()), 0);
    r = RunProgram(PrivateNetwork_Runner(), {"--", "/bin/sh", "-c", "echo RAN"}, {path});
    if (r.exit_status == 77 && r.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.exit_status, 77);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("RTNETLINK answers: Operation not permitted"), std::string::npos) << r.err;
}

// Processes whose command line holds the word, anywhere on the host. A
// process may end between the listing and the read: it is then not counted.
int CountProcesses(const std::string& word)
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<size_t>(n));
        close(fd);
        if (cmdline.find(word) != std::string::npos) count++;
    }
    closedir(proc);
    return count;
}

// Ends the runner (and so everything inside) when a test leaves early, so
// that nothing it started outlives the test holding our output open.
struct RunnerGuard {
    pid_t pid = -1;
    ~RunnerGuard()
    {
        if (pid > 0) ChildProcess_Stop(pid, std::chrono::milliseconds(5000));
    }
};

TEST(NetnsRun, SignalsEndEverythingInside)
{
    ScratchDir dir;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Sleepers told apart from every other process by a fraction of a
        // second unique to this run; a sleeper left behind by a broken run
        // still ends within two minutes.
        std::string word = "0." + std::to_string(getpid()) + std::to_string(sig) + "42";
        const std::string sleeper = std::string("sleep") + '\0' + "120" + '\0' + word + '\0';  // its /proc cmdline
        ChildCommand command;
        command.argv = {PrivateNetwork_Runner(), "--", "/bin/sh", "-c",
                        "sleep 120 " + word + " & sleep 120 " + word + "; echo late"};
        command.out = ChildStream::File("/dev/null");
        command.err = ChildStream::File(dir / "err");
        std::string error;
        RunnerGuard runner;
        runner.pid = ChildProcess_Start(command, &error);
        ASSERT_GT(runner.pid, 0) << error;
        auto deadline = ChildClock::now() + 30s;  // busy machines start namespaces slowly
        while (CountProcesses(sleeper) < 2 && ChildClock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (CountProcesses(sleeper) < 2) {
            // A runner that could not make the namespace has long exited
            // with 77; one still running is ended with all it started.
            int status = ChildProcess_Stop(runner.pid, std::chrono::milliseconds(5000));
            runner.pid = -1;
            if (status == 77) GTEST_SKIP() << "no private network namespace";
            FAIL() << "the command did not start inside (status " << status << "): " << ReadWholeFile(dir / "err");
        }
        ASSERT_EQ(kill(runner.pid, sig), 0);
        auto start = ChildClock::now();
        EXPECT_EQ(ChildProcess_Wait(runner.pid, ChildClock::now() + 5s), 128 + sig);
        runner.pid = -1;
        EXPECT_LT(ChildClock::now() - start, 5s);
        deadline = ChildClock::now() + 5s;
        while (CountProcesses(sleeper) > 0 && ChildClock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(CountProcesses(sleeper), 0);
    }
}

// The test helper: the body runs in a fresh namespace of the asked kind.
TEST(PrivateNetwork, BodyRunsInsideAVethNamespace)
{
    ZT_IN_PRIVATE_NETWORK();
    EXPECT_EQ(PrivateNetwork_Address(), "10.77.0.1");
    struct stat st;
    EXPECT_NE(stat("/sys/class/net/eth0", &st), 0);
    EXPECT_EQ(stat("/sys/class/net/v0", &st), 0);
}

TEST(PrivateNetwork, BodyRunsInsideALoopbackOnlyNamespace)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    EXPECT_EQ(PrivateNetwork_Address(), "");
    struct stat st;
    EXPECT_NE(stat("/sys/class/net/eth0", &st), 0);
    EXPECT_NE(stat("/sys/class/net/v0", &st), 0);
    EXPECT_EQ(stat("/sys/class/net/lo", &st), 0);
}

// A failure inside is a failure outside (the child's output is reported).
TEST(PrivateNetwork, FailureInsideIsReported)
{
    if (getenv("ZT_NETNS_EXPECT_FAILURE")) {
        ZT_IN_PRIVATE_NETWORK();
        FAIL() << "failing on purpose inside";
    }
    setenv("ZT_NETNS_EXPECT_FAILURE", "1", 1);
    PrivateNetworkOutcome o = PrivateNetwork_RunCurrentTest(PrivateNetworkKind::Veth);
    unsetenv("ZT_NETNS_EXPECT_FAILURE");
    if (o.skipped) GTEST_SKIP() << o.report;
    EXPECT_FALSE(o.run_here);
    EXPECT_FALSE(o.passed);
    EXPECT_NE(o.report.find("failing on purpose inside"), std::string::npos) << o.report;
}

}  // namespace
