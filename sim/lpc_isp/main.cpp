// zt-lpc-isp: an LPC17xx boot ROM on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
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

uint64_t sNowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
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
    void Send(const std::string& bytes) override
    {
        pending_ += bytes;
        sent_ += bytes.size();
    }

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
        Occupy(false, bytes.size());
    }

    // Paced, the line carries count characters (8N1: ten bits each), one
    // direction at a time: from when it is free, or (chain false) from now
    // when that is later. Returns once the last of them has crossed it. The
    // deadlines are absolute, so late wake-ups do not add up.
    void Occupy(bool chain, size_t count)
    {
        const unsigned rate = pace_ ? sLineRate(slave_) : 0;
        if (!rate || count == 0)
            return;
        const uint64_t now = sNowUs();
        line_free_ = (chain ? line_free_ : std::max(line_free_, now)) + count * 10ull * 1000000 / rate;
        if (line_free_ > now)
            sSleepUs(line_free_ - now);
    }

    void Pause(unsigned ms) override
    {
        Flush();
        sSleepUs(static_cast<uint64_t>(ms) * 1000);
        line_free_ = std::max(line_free_, sNowUs());
    }

    void Note(const std::string& text) override
    {
        if (verbose_)
            fprintf(stderr, "zt-lpc-isp: %s\n", text.c_str());
    }

    uint64_t sent() const { return sent_; }

private:
    int master_;
    int slave_;
    bool pace_;
    bool verbose_;
    std::string pending_;
    uint64_t sent_ = 0;
    uint64_t line_free_ = 0;  // when the last character on the line has crossed it
};

// Hands received bytes to the chip. Paced, a byte is taken only once the line
// would have carried it: lines (up to and including their LF) are handed over
// whole once their last character has crossed, so that answers and echoes
// leave no sooner than a chip could send them. Bytes that were already
// waiting follow the line's earlier traffic straight away; bytes that came
// while the chip waited for them count from when they were read.
class Receiver {
public:
    Receiver(BootRom& rom, PtyPort& port) : rom_(rom), port_(port) {}

    void Take(const uint8_t* bytes, size_t count, bool were_waiting)
    {
        received_ += count;
        bool chain = were_waiting;
        size_t at = 0;
        while (at < count && !sStop) {
            size_t end = at;
            while (end < count && bytes[end] != '\n')
                ++end;
            if (end < count)
                ++end;  // the LF goes with its line
            port_.Flush();
            port_.Occupy(chain, end - at);
            chain = true;
            for (size_t i = at; i < end && !sStop; ++i)
                rom_.Receive(bytes[i]);
            port_.Flush();
            at = end;
        }
    }

    uint64_t received() const { return received_; }

private:
    BootRom& rom_;
    PtyPort& port_;
    uint64_t received_ = 0;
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

// The board's reset wired to the port's DTR line: a host that closes the port
// with HUPCL set drops DTR (and RTS), and the chip resets. A pty carries no
// modem lines, so the host's opens and closes are watched on the port's
// path (inotify) and HUPCL is read from the port's settings once the last
// host has closed it.
class ResetLine {
public:
    ResetLine(const char* port, int slave) : slave_(slave)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, port, IN_OPEN | IN_CLOSE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ResetLine()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

    // Takes the opens and closes seen so far; true when the last host has
    // just closed the port with HUPCL set.
    bool HungUp()
    {
        if (fd_ < 0)
            return false;
        bool hung_up = false;
        alignas(struct inotify_event) char events[4096];
        ssize_t n;
        while ((n = read(fd_, events, sizeof events)) > 0) {
            for (char* at = events; at < events + n;) {
                const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(at);
                if (e->mask & IN_OPEN) {
                    ++hosts_;
                } else if ((e->mask & IN_CLOSE) && hosts_ > 0 && --hosts_ == 0) {
                    struct termios t;
                    hung_up = tcgetattr(slave_, &t) == 0 && (t.c_cflag & HUPCL);
                }
                at += sizeof(struct inotify_event) + e->len;
            }
        }
        return hung_up;
    }

private:
    int fd_ = -1;
    int slave_;
    int hosts_ = 0;
};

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
    Receiver receiver(rom, port);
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
        std::unique_ptr<ResetLine> reset;
        if (options.reset_on_hangup) {
            reset = std::make_unique<ResetLine>(name, slave);
            if (reset->fd() < 0) {
                fprintf(stderr, "zt-lpc-isp: cannot watch %s for hang-ups: %s\n", name, strerror(errno));
                return 1;
            }
        }
        while (!sStop) {
            // Input already waiting was sent while the line was busy.
            struct pollfd p[2] = {{master, POLLIN, 0}, {reset ? reset->fd() : -1, POLLIN, 0}};
            const bool waiting = poll(p, 1, 0) > 0;
            int ready = waiting ? 1 : poll(p, 2, 20);
            if (ready < 0 && errno != EINTR)
                break;
            if (reset && reset->HungUp()) {
                // What the host sent before it closed the port came first.
                ssize_t n;
                while ((n = read(master, buffer, sizeof buffer)) > 0)
                    receiver.Take(buffer, static_cast<size_t>(n), true);
                port.Flush();
                rom.Reset();
                continue;
            }
            if (ready <= 0) {
                rom.Quiet();
                port.Flush();
                continue;
            }
            if (!(p[0].revents & POLLIN))
                continue;  // a host opened the port: nothing to read yet
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                receiver.Take(buffer, static_cast<size_t>(n), waiting);
            port.Flush();
            if (options.exit_on_go && rom.Running())
                break;
        }
    }

    port.Flush();
    port.Note("line: " + std::to_string(receiver.received()) + " bytes received, " + std::to_string(port.sent()) +
              " bytes sent");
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
