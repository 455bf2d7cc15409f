// The module's side of TCP/IP discovery: joins the multicast group on one
// local interface address, and answers each 16-byte request (byte 0 is 1,
// the rest 0) arriving on the discovery port with the module's 16-byte
// reply, sent to the asker's address on the reply port. The reply says:
//
//   byte 1      module address
//   bytes 2-3   TCP port of the module (little-endian)
//   bytes 4-7   serial number (little-endian)
//   byte 12     model code
//   the rest    0
//
// Faults: replies of another size, several replies (a flood) per request,
// a gap or delay between them, or silence. Run it only inside a private
// network namespace (scripts/netns-run) or on loopback.
//
//   DiscoveryResponderConfig config;
//   config.interface_address = "10.77.0.1";
//   config.serial_number = 0x40F5849A;
//   DiscoveryResponder responder;
//   if (!responder.start(config, &error)) ...;
//   ...
//   responder.stop();  // also done by the destructor
#ifndef ZT_SIM_DISCOVERY_RESPONDER_H
#define ZT_SIM_DISCOVERY_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct DiscoveryResponderConfig {
    std::string interface_address = "127.0.0.1";  // where to join the group (dotted IPv4)
    std::string group = "232.2.2.2";
    uint16_t listen_port = 9888;  // requests arrive here
    uint16_t reply_port = 9889;   // replies go to the asker's address on this port
    std::string reply_from;       // local address to send replies from ("" = the system's choice)

    // What the reply says.
    uint32_t serial_number = 0x40F5849A;
    uint8_t module_address = 2;
    uint16_t tcp_port = 8000;
    uint8_t model = 0x13;

    // Faults.
    size_t reply_size = 16;      // bytes sent per reply: shorter replies are cut, longer padded with 0
    unsigned replies = 1;        // replies per request; 0 answers nothing
    unsigned delay_ms = 0;       // before the first reply
    unsigned interval_ms = 0;    // between replies to one request
    bool answer_any_request = false;  // also answer datagrams that are not a well-formed request
};

// The 16-byte reply for a config (before reply_size is applied).
void DiscoveryResponder_BuildReply(const DiscoveryResponderConfig& config, uint8_t reply[16]);

class DiscoveryResponder {
public:
    DiscoveryResponder() = default;
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Opens the socket, joins the group and starts answering on a thread of
    // its own. False, with the reason in *error, when any of that fails (or
    // it is already running).
    bool start(const DiscoveryResponderConfig& config, std::string* error);
    // Stops answering (at once, also in the middle of a flood) and closes the socket.
    void stop();

    unsigned requests() const { return requests_; }  // well-formed requests received
    unsigned ignored() const { return ignored_; }    // other datagrams received
    unsigned replies_sent() const { return replies_sent_; }

private:
    void run();
    bool pause(unsigned ms);  // false when stopping
    void answer(const struct sockaddr_in& asker);

    DiscoveryResponderConfig config_;
    int socket_ = -1;
    int reply_socket_ = -1;  // socket_ unless reply_from is set
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<unsigned> requests_{0};
    std::atomic<unsigned> ignored_{0};
    std::atomic<unsigned> replies_sent_{0};
};

#endif
