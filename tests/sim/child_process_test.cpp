// The child-process helper shared by tests, stand-ins and benchmarks: exit
// status and streams, the environment, the deadline that ends in a kill, and
// reading a first line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "child_process.h"
#include "cli_process.h"

namespace {

using std::chrono::milliseconds;

TEST(ChildProcess, ExitStatusAndBothStreams)
{
    struct Case {
        const char* script;
        int exit_status;
        const char* out;
        const char* err;
    } cases[] = {
        {"printf 'a\\nb'; printf 'e' >&2", 0, "a\nb", "e"},
        {"exit 3", 3, "", ""},
        {"kill -9 $$", -1, "", ""},  // did not exit normally
        {"head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessResult r = RunProgram("/bin/sh", {"-c", c.script});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.exit_status);
        if (c.out) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.out, std::string(200000, '\0'));  // more than a pipe holds
            EXPECT_EQ(r.err, std::string(100000, '\0'));
        }
    }
}

TEST(ChildProcess, ExtraEnvironmentAddsAndReplaces)
{
    setenv("ZT_CHILD_TEST_OLD", "old", 1);
    ProcessResult r = RunProgram("/bin/sh", {"-c", "env | grep '^ZT_CHILD_TEST_' | sort"},
                                 {"ZT_CHILD_TEST_OLD=new", "ZT_CHILD_TEST_ADDED=1"});
    unsetenv("ZT_CHILD_TEST_OLD");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "ZT_CHILD_TEST_ADDED=1\nZT_CHILD_TEST_OLD=new\n");
}

TEST(ChildProcess, KilledAtTheDeadline)
{
    // Still writing, silent, and silent with its streams closed: each is
    // killed by its PID once the deadline passes.
    const char* scripts[] = {"while :; do echo x; sleep 0.01; done", "exec sleep 30", "exec >&- 2>&-; exec sleep 30"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = RunProgram("/bin/sh", {"-c", script}, {}, 300);
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.exit_status, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(ChildProcess, StartFailuresAndThePath)
{
    ProcessResult missing = RunProgram("/nonexistent/zt-program", {});
    EXPECT_EQ(missing.exit_status, -1);
    EXPECT_NE(missing.err.find("cannot start /nonexistent/zt-program"), std::string::npos) << missing.err;

    // A name without a path is found only when the PATH is searched.
    ChildCommand command;
    command.argv = {"sh", "-c", "exit 4"};
    command.in = command.out = command.err = ChildStream::File("/dev/null");
    std::string error;
    EXPECT_EQ(ChildProcess_Start(command, &error), -1);
    EXPECT_FALSE(error.empty());
    command.search_path = true;
    pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(ChildProcess_Wait(pid, ChildClock::now() + std::chrono::seconds(10)), 4);
}

TEST(ChildProcess, StopEndsAChildThatTakesSigterm)
{
    ChildCommand command;
    command.argv = {"/bin/sleep", "30"};
    pid_t pid = ChildProcess_Start(command, nullptr);
    ASSERT_GT(pid, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ChildProcess_Stop(pid, std::chrono::seconds(5)), -1);  // ended by the signal
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ChildProcess, ReadLineStopsAtTheFirstLineOrTheDeadline)
{
    struct Case {
        const char* script;
        const char* text;
    } cases[] = {
        {"printf 'first\\nsecond\\n'; exec sleep 30", "first\n"},  // may carry more, but starts with the line
        {"printf 'part'; exec sleep 30", "part"},                    // no line before the deadline
        {"printf 'part'", "part"},                              // closed before a line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ChildCommand command;
        command.argv = {"/bin/sh", "-c", c.script};
        command.out = ChildStream::Fd(fds[1]);
        pid_t pid = ChildProcess_Start(command, nullptr);
        ASSERT_GT(pid, 0);
        std::string text = ChildProcess_ReadLine(fds[0], ChildClock::now() + milliseconds(500));
        close(fds[0]);
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(text.find('\n') == std::string::npos, std::string(c.text).find('\n') == std::string::npos);
        bool killed = false;
        ChildProcess_Wait(pid, ChildClock::now() + milliseconds(100), &killed);
        EXPECT_EQ(killed, std::string(c.script).find("sleep") != std::string::npos);
    }
}

}  // namespace
