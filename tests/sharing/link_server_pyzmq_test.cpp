// The link server seen by an independent peer: a pyzmq client (Debian's
// python3-zmq) written from the frame format alone, a DEALER sending one
// packet frame (address, length, data) per message and reading the answers.
// Two such clients interleave echo requests and each must read exactly its
// own answers, in order; the force-route command gets no answer; a frame that
// is not a packet gets none either and does not disturb what follows.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <string>

#include "aLink.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "child_process.h"
#include "platform_scratch.h"
#include "private_network.h"
#include "scripted_module.h"

namespace {

using namespace std::chrono_literals;

// Peer script, run as python3 peer.py PORT. A packet frame is the address byte, the length byte,
// then the data, so packet(4, [0x17, 0xA, 3]) is the bytes 04 03 17 0A 03. Each of the 20 rounds
// sends one request per socket before reading one answer per socket, so a reply routed to the
// wrong client shows up as a mismatch. The frame [4, 9, 1] claims nine data bytes but carries one.
// The script prints ok and exits 0 only when no failure was recorded.
const char kPeer[] = R"PY(
import sys, zmq
port = int(sys.argv[1])
ctx = zmq.Context()
def client():
    s = ctx.socket(zmq.DEALER)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, 3000)
    s.connect("tcp://127.0.0.1:%d" % port)
    return s
def packet(address, data):
    return bytes([address, len(data)]) + bytes(data)
a, b = client(), client()
failures = []
for i in range(20):
    a.send(packet(4, [0x17, 0xA, i]))
    b.send(packet(4, [0x17, 0xB, i]))
    for name, s in (("a", a), ("b", b)):
        want = packet(4, [0x17, ord(name) - ord("a") + 0xA, i])
        try:
            got = s.recv()
        except zmq.Again:
            failures.append("%s: no answer to request %d" % (name, i))
            continue
        if got != want:
            failures.append("%s: request %d answered with %s" % (name, i, got.hex()))
# The force route and a frame that is not a packet: no answers; then an echo.
a.send(packet(0xAF, [0x00]))
a.send(bytes([4, 9, 1]))
a.send(packet(4, [0x17, 0xC, 0]))
got = a.recv()
if got != packet(4, [0x17, 0xC, 0]):
    failures.append("after the refused frames: %s" % got.hex())
a.setsockopt(zmq.RCVTIMEO, 300)
try:
    extra = a.recv()
    failures.append("unexpected frame %s" % extra.hex())
except zmq.Again:
    pass
print("\n".join(failures) if failures else "ok")
sys.exit(1 if failures else 0)
)PY";

TEST(LinkServerPeer, APyzmqClientGetsItsOwnAnswersAndNothingForRefusedFrames)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // Debian's own Python, which python3-zmq belongs to (not one found on PATH).
    if (system("/usr/bin/python3 -c 'import zmq' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-zmq is not installed (scripts/setup installs it)";
    // The module's script echoes only three-byte data starting with 0x17, framed back to address
    // 0x04, and returns an empty vector for anything else, including the force-route data [0x00].
    ScriptedModule module(ScriptedModule::Transport::kTcp, 0x04);
    module.setScript([](const PeerPacket& p) -> std::vector<uint8_t> {
        if (p.data.size() == 3 && p.data[0] == 0x17)
            return Frame(0x04, p.data);
        return {};
    });
    // The server's link goes to the scripted module; the peer is given only the server's port.
    aLinkRef link = aLink_CreateTCPIP(0x0100007Fu, module.port());
    ASSERT_NE(link, 0);
    aServer* server = aServer_Create(link, 0, true);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    // The port is read back after aServer_Start and passed to the peer as its one argument.
    uint16_t port = 0;
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);

    ScratchDir scratch;
    const std::string script = scratch.write("peer.py", kPeer);
    ChildCommand command;
    command.argv = {"/usr/bin/python3", script, std::to_string(port)};
    command.out = ChildStream::File(scratch / "out");
    command.err = ChildStream::File(scratch / "err");
    std::string error;
    // On failure ChildProcess_Start returns a non-positive pid and fills error, which the
    // assertion prints.
    const pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    bool timedOut = false;
    // The 60 s deadline bounds a hung peer and timedOut records whether it was reached; the output
    // files are read only after the wait, once the peer has ended.
    const int status = ChildProcess_Wait(pid, ChildClock::now() + 60s, &timedOut);
    std::ifstream out(scratch / "out"), err(scratch / "err");
    const std::string said((std::istreambuf_iterator<char>(out)), {});
    const std::string complained((std::istreambuf_iterator<char>(err)), {});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0) << said << complained;
    EXPECT_EQ(said, "ok\n");
    // The force-route packet must stop at the server: no packet with address 0xAF and data [0x00]
    // may reach the module.
    for (const PeerPacket& p : module.received())
        EXPECT_FALSE(p.address == 0xAF && p.data == std::vector<uint8_t>{0x00}) << "the force route was forwarded";
    aServer_Destroy(&server);
    aLink_Destroy(&link);
}

// A server that hangs (stopped, its connection still open) is noticed by
// the client's heartbeats: the link fails within seconds instead of waiting.
TEST(LinkServerPeer, AClientLinkNoticesAServerThatStoppedAnswering)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    if (system("/usr/bin/python3 -c 'import zmq' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-zmq is not installed (scripts/setup installs it)";
    ScratchDir scratch;
    // The fake server binds a ROUTER to a free port, writes that port to the file named by its
    // argument, then sleeps 60 s without reading or answering.
    const std::string script = scratch.write("server.py",
                                             "import sys, time, zmq\n"
                                             "s = zmq.Context().socket(zmq.ROUTER)\n"
                                             "port = s.bind_to_random_port('tcp://127.0.0.1')\n"
                                             "open(sys.argv[1], 'w').write('%d\\n' % port)\n"
                                             "time.sleep(60)\n");
    ChildCommand command;
    command.argv = {"/usr/bin/python3", script, scratch / "port"};
    command.out = ChildStream::File(scratch / "out");
    std::string error;
    const pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    int port = 0;
    // Polls for the port file up to 200 times at 20 ms, about 4 s; a missing or still-empty file
    // fails the read and the loop retries.
    for (int i = 0; i < 200 && port == 0; i++) {
        std::ifstream in(scratch / "port");
        if (!(in >> port))
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(port, 0);
    // The connection succeeds while the fake server still runs, so the link starts out running.
    aLinkRef client = aLink_CreateClient(0x0100007Fu, uint16_t(port), 0);
    ASSERT_NE(client, 0);
    EXPECT_EQ(aLink_GetStatus(client), aLINK_STATUS_RUNNING);
    // SIGSTOP freezes the server while the kernel keeps its TCP connection open, so the client
    // sees silence rather than a closed connection.
    kill(pid, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    // Polls every 20 ms for at most 15 s, so a link that never notices still ends the loop.
    while (aLink_GetStatus(client) == aLINK_STATUS_RUNNING && std::chrono::steady_clock::now() - stopped < 15s)
        std::this_thread::sleep_for(20ms);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    EXPECT_EQ(aLink_GetStatus(client), aLINK_STATUS_STREAM_ERROR);
    // The failure must come well inside the 15 s loop limit; the message names the heartbeat
    // timeout constant.
    EXPECT_LT(ms.count(), 8000) << "heartbeats time out after " << aCLIENT_HEARTBEAT_TIMEOUT_MS << " ms";
    aLink_Destroy(&client);
    // SIGKILL ends even a stopped process, and the wait then reaps it.
    kill(pid, SIGKILL);
    ChildProcess_Wait(pid, ChildClock::now() + 5s);
}

}  // namespace
