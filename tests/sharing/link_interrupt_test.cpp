// CZMQ catches SIGINT for every process that makes a socket. A program
// sharing a link (a server, a client link) must still end on Ctrl+C as it
// would without them: this program, started again in a role, makes a server
// and a client link to it, interrupts itself, and must end by SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "aLink.h"
#include "aServer_ZeroMQ.h"
#include "child_process.h"
#include "private_network.h"
#include "scripted_module.h"

namespace {

using namespace std::chrono_literals;

// The role: a server on a module peer, a client link to it, then SIGINT.
// Reaching the end means the interrupt was swallowed.
const int kRole = [] {
    if (!getenv("ZT_INTERRUPT_ROLE"))
        return 0;
    ScriptedModule module(ScriptedModule::Transport::kTcp, 0x04);
    aLinkRef link = aLink_CreateTCPIP(0x0100007Fu, module.port());
    aServer* server = link ? aServer_Create(link, 0, true) : nullptr;
    uint16_t port = 0;
    if (!server || aServer_Start(server) != aErrNone || aServer_GetPort(server, &port) != aErrNone)
        _exit(3);
    aLinkRef client = aLink_CreateClient(0x0100007Fu, port, 0);
    if (!client)
        _exit(4);
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(5s);
    _exit(5);
}();

TEST(LinkInterrupt, AProgramSharingALinkStillEndsOnSigint)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ChildCommand command;
    command.argv = {self};
    command.extra_env = {"ZT_INTERRUPT_ROLE=1"};
    command.default_signals = {SIGINT};
    command.out = ChildStream::File("/dev/null");
    command.err = ChildStream::File("/dev/null");
    std::string error;
    const pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(50ms);
    if (waitpid(pid, &status, WNOHANG) == 0 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
