// The i.MX boot-ROM stand-in run as a child for the i.MX tests: started with
// its options, its port path read from its first line, stopped by its PID.
#ifndef ZT_TESTS_IMX_ROM_PROCESS_H
#define ZT_TESTS_IMX_ROM_PROCESS_H

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SDPLoader.h"
#include "child_process.h"

class ImxRomProcess {
public:
    // Starts zt-imx-sdp with the options; false (with the reason in error) when it did not come up.
    bool start(const std::vector<std::string>& options, std::string* error)
    {
        char dir[] = "/tmp/zt-imx-XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        dir_ = dir;
        log_ = dir_ + "/rom.log";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        ChildCommand c;
        c.argv = {std::string(ZT_BIN_DIR) + "/zt-imx-sdp", "--log", log_};
        c.argv.insert(c.argv.end(), options.begin(), options.end());
        c.out = ChildStream::Fd(fds[1]);
        pid_ = ChildProcess_Start(c, error);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        out_ = fds[0];
        std::string line = ChildProcess_ReadLine(out_, ChildClock::now() + std::chrono::seconds(10));
        if (line.rfind("pty: ", 0) != 0) {
            *error = "no port line: " + line;
            return false;
        }
        port_ = line.substr(5);
        while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
        return true;
    }

    ~ImxRomProcess()
    {
        if (pid_ > 0) ChildProcess_Stop(pid_, std::chrono::seconds(5));
        if (out_ >= 0) close(out_);
        if (!dir_.empty()) {
            unlink(log_.c_str());
            rmdir(dir_.c_str());
        }
    }

    const std::string& port() const { return port_; }

    // The stand-in's log: one line per command, file and jump.
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string dir_, log_, port_;
};

// Passes everything to a real transport and records the packets handed to it
// and what the transport answered.
class RecordingTransport : public SDPLoader_Interface {
public:
    explicit RecordingTransport(SDPLoader_Interface* inner) : inner_(inner) {}
    ~RecordingTransport() override { delete inner_; }
    bool init() override { return inner_->init(); }
    ssize_t writeData(std::vector<uint8_t> packet) override
    {
        ssize_t r = inner_->writeData(packet);
        packets.push_back(packet);
        results.push_back(r);
        return r;
    }
    ssize_t readData(std::vector<uint8_t>& reply, unsigned timeoutMs) override
    {
        return inner_->readData(reply, timeoutMs);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) override
    {
        return inner_->getDataFromBuffer(reply, offset, word);
    }
    SDPLoader_Interface* inner() { return inner_; }

    std::vector<std::vector<uint8_t>> packets;
    std::vector<ssize_t> results;

private:
    SDPLoader_Interface* inner_;
};

inline std::vector<uint8_t> TestImage(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
    return v;
}

#endif
