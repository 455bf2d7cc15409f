/*
 * Reruns the current gtest test in a child program under scripts/netns-run and turns the child's
 * exit status and output into an outcome. The child knows it is the rerun when ZT_NETNS is 1 and
 * ZT_NETNS_TEST matches a marker made of the test's full name and the network kind. Only then is
 * run_here set, and the test body runs.
 */
#include "private_network.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cli_process.h"

namespace {

// The runner's exit status when it cannot make a namespace; it turns into a skip.
constexpr int kRunnerUnavailable = 77;

std::string CurrentTestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Empty outside a running test.
    if (!info) return "";
    return std::string(info->test_suite_name()) + "." + info->name();
}

const char* KindName(PrivateNetworkKind kind)
{
    return kind == PrivateNetworkKind::Veth ? "veth" : "loopback-only";
}

std::string Env(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

}  // namespace

std::string PrivateNetwork_Runner()
{
    return std::string(ZT_SOURCE_DIR) + "/scripts/netns-run";
}

std::string PrivateNetwork_Address()
{
    return Env("ZT_NETNS") == "1" ? Env("ZT_NETNS_ADDRESS") : "";
}

PrivateNetworkOutcome PrivateNetwork_RunCurrentTest(PrivateNetworkKind kind, int timeout_ms)
{
    PrivateNetworkOutcome outcome;
    const std::string test = CurrentTestName();
    // E.g. "Discovery.FindsTheResponder@veth"; the kind is part of the marker so a rerun for one
    // kind is not taken for the other.
    const std::string marker = test + "@" + KindName(kind);
    // Only the child started below for this very test runs the body: a
    // whole test program started by hand inside the runner still gives each
    // test a fresh namespace of its own kind.
    if (Env("ZT_NETNS") == "1" && Env("ZT_NETNS_TEST") == marker) {
        outcome.run_here = true;
        return outcome;
    }

    // Inside the runner /proc/self/exe would name bash: pass our own path.
    char self[4096];
    // readlink does not end the path with a NUL, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        outcome.report = "cannot find the test program (/proc/self/exe)";
        return outcome;
    }
    self[n] = '\0';
    std::vector<std::string> args;
    if (kind == PrivateNetworkKind::LoopbackOnly) args.push_back("--loopback-only");
    // "--" ends the runner's options; the filter runs only this test, and turning colour off keeps
    // the result lines matchable.
    args.insert(args.end(), {"--", self, "--gtest_filter=" + test, "--gtest_color=no"});

    ProcessResult r = RunProgram(PrivateNetwork_Runner(), args, {"ZT_NETNS_TEST=" + marker}, timeout_ms);
    const std::string all = r.out + r.err;
    // Order matters: no namespace, then timeout, then a failing exit. A zero exit is a skip when
    // gtest reports one skipped test, and a pass only when "1 test." passed, so a filter that
    // matched nothing fails.
    if (r.exit_status == kRunnerUnavailable) {
        outcome.skipped = true;
        outcome.report = "no private network namespace: " + r.err;
    } else if (r.timed_out) {
        outcome.report = "killed after " + std::to_string(timeout_ms) + " ms\n" + all;
    } else if (r.exit_status != 0) {
        outcome.report = all;
    } else if (r.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        outcome.skipped = true;
        outcome.report = r.out;
    } else if (r.out.find("[  PASSED  ] 1 test.") == std::string::npos) {
        outcome.report = "the test did not run inside:\n" + all;
    } else {
        outcome.passed = true;
    }
    return outcome;
}
