// A module peer for end-to-end tests of the object layer, played at the byte
// level on a real transport (a loopback TCP connection or a pseudo-terminal):
// it frames what the host sends (address, length, data), answers the identify
// request from its own address, and hands every other packet to the test's
// script, which says what bytes go back. It knows nothing of the library:
// replies are written as raw bytes, so tests can send short, long, misaddressed
// or out-of-order replies.
#ifndef ZT_TESTS_SCRIPTED_MODULE_H
#define ZT_TESTS_SCRIPTED_MODULE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One packet as it travelled: its address and its data bytes.
struct PeerPacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

// The bytes of one packet on the wire.
std::vector<uint8_t> Frame(uint8_t address, const std::vector<uint8_t>& data);

class ScriptedModule {
public:
    // The reply bytes for one packet from the host (empty: no reply).
    using Script = std::function<std::vector<uint8_t>(const PeerPacket&)>;

    enum class Transport { kTcp, kPty };

    // A module at this address listening on 127.0.0.1 (TCP, port chosen by
    // the system) or on a new pseudo-terminal.
    ScriptedModule(Transport transport, uint8_t address);
    ~ScriptedModule();
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    uint16_t port() const { return port_; }
    // The pseudo-terminal the host opens.
    const std::string& ptyPath() const { return ptyPath_; }
    uint8_t address() const { return address_; }

    // Replaces the script; without one, only identify requests are answered.
    void setScript(Script script);
    // Whether identify requests (0xAD, no data) are answered.
    void answerIdentify(bool on);
    // Sends bytes to the host now, unasked.
    void send(const std::vector<uint8_t>& bytes);

    // Every packet received so far, link-level ones included.
    std::vector<PeerPacket> received() const;
    // The received packets whose address is not link-level (0xAD, 0xAF).
    std::vector<PeerPacket> moduleTraffic() const;
    size_t identifyRequests() const;
    void clearReceived();
    // Waits until the module traffic holds at least n packets.
    bool waitForModuleTraffic(size_t n, std::chrono::milliseconds timeout) const;
    // Number of host connections accepted (TCP).
    int connections() const;

private:
    void run();
    void handleBytes(const uint8_t* bytes, size_t length);
    void writeAll(const std::vector<uint8_t>& bytes);

    Transport transport_;
    uint8_t address_;
    uint16_t port_ = 0;
    std::string ptyPath_;
    int listenFd_ = -1;
    int ioFd_ = -1;      // accepted socket or pty master
    int slaveFd_ = -1;   // kept open so the master never sees a hang-up
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::mutex writeLock_;
    Script script_;
    bool answerIdentify_ = true;
    std::vector<PeerPacket> received_;
    int connections_ = 0;
    // Framing state of the bytes from the host.
    PeerPacket pending_;
    int need_ = -2;  // -2: address next, -1: length next, n: data bytes left
};

#endif
