// zt-module --discovery inside a private network namespace: the TCP/IP
// discovery probe is answered with the module's address, port, serial number
// and model, and the module is reached at the reply's source address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "module_stand_in.h"
#include "private_network.h"
#include "raw_packet_io.h"

using namespace std::chrono_literals;

namespace {

TEST(ModuleDiscovery, TheProbeIsAnsweredAndTheModuleIsReachedAtTheReplysSource)
{
    ZT_IN_PRIVATE_NETWORK();
    const std::string here = PrivateNetwork_Address();
    ModuleStandIn module(ModuleStandIn::kTcp,
                         {"--discovery", "--heartbeat", "0", "--serial", "1A2B3C4D", "--model", "20", "--address", "6"});
    // The module is started with `--discovery`, so it must come up on the private network's own
    // address and not on loopback; otherwise the multicast probe could never reach it.
    EXPECT_EQ(module.address(), here);

    // The listener binds port 9889 on every local address, so the reply is caught wherever it is
    // sent. The 3-second receive timeout makes `recvfrom` return -1 instead of hanging when no
    // reply comes, and the assertion on 55 then reports it.
    int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval tv{3, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9889);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    // `IP_MULTICAST_IF` sends the probe out of the private network's interface. Without it the
    // kernel chooses the outgoing interface for the multicast itself.
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr interface{};
    inet_pton(AF_INET, here.c_str(), &interface);
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9888);
    inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
    // Aggregate initialisation leaves only byte 0 at 1; the other fifteen probe bytes are zero.
    uint8_t probe[16] = {1};
    ASSERT_EQ(sendto(sender, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 16);

    // The buffer is twice the expected reply size. A longer reply therefore shows up as n above 16
    // and fails 55, instead of being cut down to exactly 16.
    uint8_t reply[32];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Both sockets are closed before the assertions, because a failing `ASSERT` returns from the
    // test at once.
    close(sender);
    close(listener);
    ASSERT_EQ(n, 16) << "no discovery reply";
    // The reply is read as follows: byte 1 is the module address, bytes 2–3 the port, least
    // significant first, and bytes 4–7 the serial number, least significant first, so 1A2B3C4D
    // arrives as 4D 3C 2B 1A. Byte 12 is the model.
    EXPECT_EQ(reply[1], 6);
    EXPECT_EQ(reply[2] | reply[3] << 8, module.port());
    // Byte 7 is widened to `uint32_t` before the 24-bit shift, so a value of 0x80 or more is never
    // shifted into the sign bit of an `int`.
    EXPECT_EQ(uint32_t(reply[4] | reply[5] << 8 | reply[6] << 16 | uint32_t(reply[7]) << 24), 0x1A2B3C4Du);
    EXPECT_EQ(reply[12], 20);
    char source[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    EXPECT_EQ(std::string(source), here);

    // The connection uses only what the reply carried, its source address and its port field, and
    // not `module.port()`. This shows a host can find the module from the reply alone.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = from.sin_addr;
    target.sin_port = htons(uint16_t(reply[2] | reply[3] << 8));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    RawPacketIO io(fd, true);
    // An identify request with no data is answered with an empty packet from address 6, the value
    // given with `--address`.
    EXPECT_EQ(io.Ask(0xAD, {}), (RawPacket{0x06, {}}));
}

}  // namespace
