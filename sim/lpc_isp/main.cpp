// zt-lpc-isp: an LPC17xx boot ROM on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "boot_rom.h"
#include "options.h"

namespace {

volatile sig_atomic_t sStop = 0;

void sOnSignal(int) { sStop = 1; }

void sSleepUs(uint64_t us)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !sStop) {
    }
}

unsigned sLineRate(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return 0;
    switch (cfgetospeed(&t)) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

// The wire: the pty's master side. The slave stays open here too, so the
// master never sees a hang-up while no host has the port open.
class PtyPort : public DevicePort {
public:
    PtyPort(int master, int slave, bool pace, bool verbose)
        : master_(master), slave_(slave), pace_(pace), verbose_(verbose)
    {
    }

    // Output is gathered while one chunk of input is handled and written in
    // one go (Flush), before any pause and at the end of the chunk.
    void Send(const std::string& bytes) override { pending_ += bytes; }

    void Flush()
    {
        if (pending_.empty())
            return;
        std::string bytes;
        bytes.swap(pending_);
        size_t done = 0;
        while (done < bytes.size() && !sStop) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                struct pollfd p = {master_, POLLOUT, 0};
                poll(&p, 1, 50);
            } else {
                return;
            }
        }
        if (pace_) {
            // 8N1: ten bits a character.
            unsigned rate = sLineRate(slave_);
            if (rate)
                sSleepUs(static_cast<uint64_t>(bytes.size()) * 10 * 1000000 / rate);
        }
    }

    void Pause(unsigned ms) override
    {
        Flush();
        sSleepUs(static_cast<uint64_t>(ms) * 1000);
    }

    void Note(const std::string& text) override
    {
        if (verbose_)
            fprintf(stderr, "zt-lpc-isp: %s\n", text.c_str());
    }

private:
    int master_;
    int slave_;
    bool pace_;
    bool verbose_;
    std::string pending_;
};

void sBabble(PtyPort& port, int master)
{
    std::mt19937 random(18);
    std::uniform_int_distribution<int> letter('A', 'z');
    char discard[4096];
    while (!sStop) {
        while (read(master, discard, sizeof discard) > 0) {
        }
        std::string junk;
        for (int i = 0; i < 62; ++i)
            junk += static_cast<char>(letter(random));
        junk += "\r\n";
        port.Send(junk);
        port.Flush();
    }
}

bool sWriteDump(const std::string& path, const std::vector<uint8_t>& flash)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    IspOptions options;
    std::string error = ParseIspOptions(argc, argv, options);
    if (!error.empty()) {
        fprintf(stderr, "zt-lpc-isp: %s\n(--help shows the usage)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(kIspUsage, stdout);
        return 0;
    }

    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        fprintf(stderr, "zt-lpc-isp: cannot make a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B115200);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    struct sigaction action = {};
    action.sa_handler = sOnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    PtyPort port(master, slave, options.pace, options.verbose);
    BootRom rom(options.rom, port);
    if (!options.load_path.empty()) {
        std::ifstream in(options.load_path, std::ios::binary);
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            fprintf(stderr, "zt-lpc-isp: cannot read %s\n", options.load_path.c_str());
            return 1;
        }
        if (image.size() > kFlashSize) {
            fprintf(stderr, "zt-lpc-isp: %s is larger than the flash (%u bytes)\n", options.load_path.c_str(),
                    kFlashSize);
            return 1;
        }
        std::copy(image.begin(), image.end(), rom.Memory().Flash().begin());
    }
    if (!options.link_path.empty()) {
        unlink(options.link_path.c_str());
        if (symlink(name, options.link_path.c_str()) != 0) {
            fprintf(stderr, "zt-lpc-isp: cannot link %s: %s\n", options.link_path.c_str(), strerror(errno));
            return 1;
        }
    }
    printf("%s\n", name);
    fflush(stdout);

    if (options.babble) {
        sBabble(port, master);
    } else {
        uint8_t buffer[4096];
        while (!sStop) {
            struct pollfd p = {master, POLLIN, 0};
            int ready = poll(&p, 1, 20);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0) {
                rom.Quiet();
                port.Flush();
                continue;
            }
            ssize_t n = read(master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n && !sStop; ++i)
                rom.Receive(buffer[i]);
            port.Flush();
            if (options.exit_on_go && rom.Running())
                break;
        }
    }

    int status = 0;
    if (!options.dump_path.empty() && !sWriteDump(options.dump_path, rom.Memory().Flash())) {
        fprintf(stderr, "zt-lpc-isp: cannot write %s\n", options.dump_path.c_str());
        status = 1;
    }
    if (!options.link_path.empty())
        unlink(options.link_path.c_str());
    close(slave);
    close(master);
    return status;
}
