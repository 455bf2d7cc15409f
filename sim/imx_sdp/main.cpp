// zt-imx-sdp: an i.MX RT1050 boot ROM in serial download mode, on a
// pseudo-terminal (the ROM's UART). See README.md.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "boot_rom.h"
#include "child_process.h"
#include "hid_rom.h"
#include "pty_port.h"
#include "save_file.h"
#include "started_loader.h"
#include "usb_bus.h"

namespace {

// Written only by on_signal, which serve_pty installs for SIGTERM and SIGINT. The pty loop tests
// it on each pass, at least every 50 ms poll, and its final exit status becomes 128 plus this
// value.
volatile sig_atomic_t g_stop = 0;  // the signal that asks us to stop, 0 for none
void on_signal(int sig) { g_stop = sig; }

// Printed on standard output for -h or --help, after which main returns 0 without serving.
const char kUsage[] =
    "usage: zt-imx-sdp [OPTIONS]\n"
    "       zt-imx-sdp --usb-loader [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "       zt-imx-sdp --hid [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "An i.MX RT1050 boot ROM in serial download mode on a pseudo-terminal.\n"
    "Prints \"pty: PATH\" once the port is ready, then answers until SIGTERM/SIGINT.\n"
    "With --usb-loader the ROM stays on the pty and a virtual USB bus is made, on\n"
    "which the recovery loader appears after a jump. With --hid the ROM is a USB\n"
    "HID device (1fc9:0130, /dev/hidraw0) on a virtual USB bus instead of a pty.\n"
    "Either runs COMMAND on the bus (exit status: the command's; the pty's path is\n"
    "in its environment as ZT_IMX_SDP_PTY); without a command it prints the\n"
    "environment a program needs to see the bus, and waits.\n"
    "\n"
    "  --hid                the ROM's USB HID side instead of its UART; after a jump\n"
    "                       the recovery loader (a module, serial BDEAAACA) appears\n"
    "  --usb-loader         the ROM on its UART (pty); after a jump the recovery\n"
    "                       loader appears on a virtual USB bus\n"
    "  --link PATH          also make PATH a symbolic link to the port\n"
    "  --fuse-low HEX       unique id low word (fuse register 0x401F4410), default 11223344\n"
    "  --fuse-high HEX      unique id high word (fuse register 0x401F4420), default 55667788\n"
    "  --jump-word HEX      after a jump, the started image sends this word on the line\n"
    "  --silent             never answer (a ROM that is not there)\n"
    "  --unsolicited        answer a write file at once, while its data still comes\n"
    "  --bad-completion     end a file with 12345678 instead of 88888888\n"
    "  --no-security-word   leave the security word out of every reply\n"
    "  --no-loader          after a jump no recovery loader appears on the bus (an\n"
    "                       image that does not start)\n"
    "  --vanish-after N     the device disappears once N bytes of a file came (the pty\n"
    "                       closes and the program ends; over HID reads and writes fail)\n"
    "  --log FILE           one line per command, file and jump ('-': standard error)\n"
    "  --save-loaded FILE   write the bytes of every file the ROM took, in the order\n"
    "                       they came, at each jump and at the end\n"
    "  --save-firmware FILE write the firmware code the started recovery loader\n"
    "                       received, block after block, at its reset and at the end\n"
    "  -h, --help           this text\n";

// Succeeds only when strtoul used the whole string, reported no range error and the value fits 32
// bits. For example, "11223344" gives 0x11223344, "12 34" fails on the text left over, and
// "100000000" fails the bound. On failure *out is left untouched.
bool parse_hex(const char* s, uint32_t* out)
{
    char* end = nullptr;
    // Cleared first, so a leftover errno from an earlier call is not taken as a range error.
    errno = 0;
    unsigned long v = strtoul(s, &end, 16);
    if (errno != 0 || end == s || *end != '\0' || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

// Loops until all n bytes are out. EINTR retries at once. EAGAIN waits up to 100 ms for POLLOUT
// and tries again. Any other error returns false, possibly after part of the data was written.
bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                poll(&pfd, 1, 100);
                continue;
            }
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Each reply becomes one write: the security word as four bytes, least significant first
// (0xAABBCCDD goes out as DD CC BB AA), then the payload. Write failures are not reported.
void send_replies(int fd, const std::vector<RomReply>& replies)
{
    for (const RomReply& r : replies) {
        std::vector<uint8_t> bytes;
        if (r.has_security)
            for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(r.security >> (8 * i)));
        bytes.insert(bytes.end(), r.payload.begin(), r.payload.end());
        write_all(fd, bytes.data(), bytes.size());
    }
}

// What runs after a jump, and where what the peers received is kept
// (empty paths: not kept).
struct SaveFiles {
    std::string loaded;      // the files the ROM took
    std::string firmware;    // the firmware the started recovery loader took
    // Tested in start_image only after the loaded bytes have been saved, so --save-loaded still
    // works with it.
    bool no_loader = false;  // the started image never presents a module
};

// Writes `bytes` to `path` (none when empty) so that a reader never sees
// half a file.
bool save_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // An empty path counts as success, so callers may call it unconditionally. Only a failing
    // SaveFile_Write prints and returns false.
    if (path.empty() || SaveFile_Write(path, bytes)) return true;
    fprintf(stderr, "zt-imx-sdp: cannot write %s\n", path.c_str());
    return false;
}

// Runs the command with the bus's environment (and `extra`, NAME=VALUE
// entries) in a child; its signal mask is `unblock` removed from ours.
// Returns its PID, or -1 when it did not start; then *status is the exit
// status to end with: 127 when the program cannot run (as a shell's), 1
// when no process could be made.
pid_t start_command(const ztsim::UsbBus& bus, const std::vector<std::string>& extra,
                    const std::vector<std::string>& command, const sigset_t* unblock, int* status)
{
    ChildCommand child;
    child.argv = command;
    child.search_path = true;
    // The bus's variables come first and `extra` is appended, so in pty mode ZT_IMX_SDP_PTY
    // follows them.
    child.extra_env = bus.environment();
    child.extra_env.insert(child.extra_env.end(), extra.begin(), extra.end());
    // serve_hid passes the set it blocked, so the child does not start with SIGTERM, SIGINT and
    // SIGCHLD blocked. serve_pty blocks nothing and passes null.
    if (unblock != nullptr) child.signal_mask = ChildProcess_MaskWithout(*unblock);
    pid_t pid = ChildProcess_Start(child, nullptr);
    if (pid < 0) {
        // Copied at once, because strerror and fprintf below may change errno.
        int err = errno;
        if (ChildProcess_ProgramFailed(err)) {
            fprintf(stderr, "zt-imx-sdp: cannot run %s: %s\n", command[0].c_str(), strerror(err));
            *status = 127;
        } else {
            fprintf(stderr, "zt-imx-sdp: cannot start the command: %s\n", strerror(err));
            *status = 1;
        }
    }
    return pid;
}

// After a jump the loaded image runs: what the ROM took is saved and, on a
// bus, the recovery loader appears (none when the image presents none).
std::unique_ptr<StartedLoader> start_image(const RomConfig& config, const SaveFiles& save,
                                           const std::vector<uint8_t>& loaded, ztsim::UsbBus* bus)
{
    // Saved at every jump, even without a bus, so the file exists while the process keeps running.
    // Both serve functions save again at exit.
    save_bytes(save.loaded, loaded);
    // In plain pty mode, or with --no-loader, nothing appears and the caller holds a null pointer.
    if (bus == nullptr || save.no_loader) return nullptr;
    auto loader =
        std::make_unique<StartedLoader>(*bus, config.fuse_cfg0, config.fuse_cfg1, config.log, save.firmware);
    // A failed Start is only reported; the object is still returned, and its destructor then has
    // no thread to stop.
    std::string bad = loader->Start();
    if (!bad.empty()) fprintf(stderr, "zt-imx-sdp: %s\n", bad.c_str());
    return loader;
}

// Prints export lines, the bus's variables before `extra`, and flushes so a reader on a pipe sees
// them before the wait starts.
void print_environment(const ztsim::UsbBus& bus, const std::vector<std::string>& extra)
{
    for (const std::string& e : bus.environment()) printf("export %s\n", e.c_str());
    for (const std::string& e : extra) printf("export %s\n", e.c_str());
    printf("# waiting; end with Ctrl-C\n");
    fflush(stdout);
}

int serve_hid(const RomConfig& config, const SaveFiles& save, const std::vector<std::string>& command)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    // Blocked before the bus and ROM exist, so threads made afterwards inherit the mask. The
    // signals then stay pending for sigtimedwait below instead of running handlers.
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    std::unique_ptr<ztsim::UsbBus> bus;
    // Declared after the bus, so it is destroyed before the bus it was attached to.
    HidRom rom(config);
    try {
        bus = std::make_unique<ztsim::UsbBus>();
        rom.attach(bus->testbed(), bus->rootDir());
    } catch (const std::exception& e) {
        fprintf(stderr, "zt-imx-sdp: %s\n", e.what());
        return 1;
    }

    pid_t child = -1;
    int status = 0;
    if (!command.empty()) {
        child = start_command(*bus, {}, command, &mask, &status);
        // A program that cannot run (status 127) is not fatal here: the loop below is skipped and
        // 127 is returned after the saves.
        if (child < 0 && status == 1) return 1;
    } else {
        print_environment(*bus, {});
    }

    // After a jump the loaded image runs: the recovery loader appears on the bus.
    std::unique_ptr<StartedLoader> loader;
    bool jump_seen = false;
    // (A command that cannot run ended at once.)
    while (command.empty() || child > 0) {
        // Checked on every pass, so a jump is noticed at most about 50 ms late. The HID device
        // leaves the bus before the loader is plugged in, and jump_seen makes this happen once.
        if (!jump_seen && rom.jumped()) {
            jump_seen = true;
            rom.detach(bus->testbed());
            loader = start_image(config, save, rom.loaded(), bus.get());
        }
        timespec tick{0, 50 * 1000 * 1000};
        int sig = sigtimedwait(&mask, nullptr, &tick);
        // A timeout, or an interruption, just returns to the jump check.
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            // A SIGCHLD while no command of ours runs is ignored, as is one for another process.
            if (child < 0) continue;
            int st = 0;
            if (waitpid(child, &st, WNOHANG) != child) continue;
            // Shell-style status: the exit code, or 128 plus the signal number; a child killed by
            // SIGKILL (9) gives 137.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // SIGTERM or SIGINT: the child is asked to end and is reaped with a blocking wait. Our
        // status is then 128 plus the signal we got (SIGINT gives 130), whatever the child
        // returned.
        if (child > 0) {
            kill(child, SIGTERM);
            int st = 0;
            waitpid(child, &st, 0);
        }
        status = 128 + sig;
        break;
    }
    loader.reset();  // writes the firmware it received
    // Saved again at exit, which also covers a run that never jumped.
    save_bytes(save.loaded, rom.loaded());
    return status;
}

// Bytes of a command that stay incomplete this long are line noise (a host
// probing the port for another kind of chip, say): the ROM drops them and
// waits for the next command from scratch.
constexpr int kStrayBytesMs = 250;

int serve_pty(const RomConfig& config, const std::string& link_path, bool usb_loader, const SaveFiles& save,
              const std::vector<std::string>& command)
{
    std::unique_ptr<ztsim::UsbBus> bus;
    // The bus is made before the pty, so a bus failure ends before any port or link exists.
    if (usb_loader) {
        try {
            bus = std::make_unique<ztsim::UsbBus>();
        } catch (const std::exception& e) {
            fprintf(stderr, "zt-imx-sdp: %s\n", e.what());
            return 1;
        }
    }
    // (Not close-on-exec: the command started on the bus inherits them.)
    PtyPort port;
    PtyOptions pty_options;
    pty_options.close_on_exec = false;
    pty_options.link = link_path;
    switch (PtyPort_Open(pty_options, &port)) {
    case PtyFailure::kNone: break;
    case PtyFailure::kCreate:
        fprintf(stderr, "zt-imx-sdp: no pseudo-terminal: %s\n", strerror(errno));
        return 1;
    case PtyFailure::kName:
    case PtyFailure::kOpen:
        fprintf(stderr, "zt-imx-sdp: cannot open %s: %s\n", port.path.c_str(), strerror(errno));
        return 1;
    case PtyFailure::kLink:
        fprintf(stderr, "zt-imx-sdp: cannot link %s: %s\n", link_path.c_str(), strerror(errno));
        return 1;
    }
    const std::string& slave_path = port.path;

    // Real handlers here rather than blocking: a signal interrupts or outlasts the 50 ms poll, and
    // the loop test then sees g_stop.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write on a descriptor whose reader has gone then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // A command's output is its own: it finds the port in its environment.
    if (command.empty()) {
        printf("pty: %s\n", slave_path.c_str());
        fflush(stdout);
    }
    const std::vector<std::string> pty_env = {"ZT_IMX_SDP_PTY=" + slave_path};
    pid_t child = -1;
    int status = 0;
    if (bus && !command.empty()) {
        child = start_command(*bus, pty_env, command, nullptr, &status);
        if (child < 0 && status == 1) return 1;
    } else if (bus) {
        print_environment(*bus, pty_env);
    }
    // A command that cannot run ended at once.
    const bool not_run = !command.empty() && child < 0;

    BootRom rom(config);
    std::unique_ptr<StartedLoader> loader;
    bool jump_seen = false;
    std::vector<uint8_t> pending;
    auto last_byte = std::chrono::steady_clock::now();
    while (!g_stop && !not_run) {
        if (child > 0) {
            int st = 0;
            // Polled without blocking on each pass, so a finished command ends the loop with its
            // status at most about 50 ms late.
            if (waitpid(child, &st, WNOHANG) == child) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                child = -1;
                break;
            }
        }
        if (!jump_seen && rom.jumped()) {
            // The loaded image runs: with a bus the recovery loader appears on it.
            jump_seen = true;
            loader = start_image(config, save, rom.loaded(), bus.get());
        }
        // After rom.gone() closed the port, the master descriptor is negative. Without a command
        // the program then ends (--vanish-after). With one it sleeps in 50 ms steps, waiting for
        // the command to finish or for a signal.
        if (port.master < 0) {
            // The device is gone; a command may still be running.
            if (child < 0) break;
            poll(nullptr, 0, 50);
            continue;
        }
        pollfd pfd{port.master, POLLIN, 0};
        int r = poll(&pfd, 1, 50);
        auto now = std::chrono::steady_clock::now();
        if (r <= 0) {
            // Bytes are dropped only outside a file transfer and once 250 ms have passed since the
            // last read. Seven probe bytes followed by silence are dropped on the first idle poll
            // after that time. A 16-byte command whose pieces arrive closer together than 250 ms
            // is kept.
            if (!pending.empty() && !rom.expecting_data() &&
                now - last_byte >= std::chrono::milliseconds(kStrayBytesMs)) {
                rom.log_line("dropped %zu stray bytes", pending.size());
                pending.clear();
            }
            continue;
        }
        uint8_t buf[4096];
        ssize_t n = read(port.master, buf, sizeof buf);
        if (n <= 0) continue;
        // Refreshed only when data arrives, so idle polls age the pending bytes.
        last_byte = now;
        pending.insert(pending.end(), buf, buf + n);
        std::vector<RomReply> replies;
        size_t used = 0;
        while (used < pending.size()) {
            // While a write file expects data, bytes go to rom.data, which returns how many it
            // took. What it leaves is parsed as commands in the next iteration.
            if (rom.expecting_data()) {
                used += rom.data(pending.data() + used, pending.size() - used, &replies);
                continue;
            }
            // The UART association: the host sends 23 45 45 23, the ROM echoes it.
            static const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};
            // Recognised only at the start of the unparsed bytes, ahead of the 16-byte command
            // framing.
            if (pending.size() - used >= 4 && memcmp(pending.data() + used, kAssociation, 4) == 0) {
                rom.log_line("association");
                // Echoed immediately, while replies are sent after the whole buffer is parsed. An
                // echo can therefore come before replies to commands that were earlier in the same
                // read.
                write_all(port.master, kAssociation, 4);
                used += 4;
                continue;
            }
            // An incomplete command waits in pending for more bytes, or for the stray-byte
            // timeout.
            if (pending.size() - used < 16) break;
            rom.command(pending.data() + used, &replies);
            // Commands are fixed at 16 bytes: 20 pending bytes give one command and leave 4.
            used += 16;
        }
        pending.erase(pending.begin(), pending.begin() + long(used));
        send_replies(port.master, replies);
        if (rom.gone()) PtyPort_Close(&port);  // the port goes away with the device
    }
    // The command can still be running here only when the loop ended on a signal. It gets SIGTERM
    // and is reaped, and the status is 128 plus our signal (SIGTERM, 15, gives 143).
    if (child > 0) {
        kill(child, SIGTERM);
        int st = 0;
        waitpid(child, &st, 0);
        status = 128 + (g_stop != 0 ? int(g_stop) : SIGTERM);
    }
    loader.reset();  // writes the firmware it received
    save_bytes(save.loaded, rom.loaded());
    PtyPort_Close(&port);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    bool hid = false;
    bool usb_loader = false;
    // A first pass picks out the mode flags before anything else runs, stopping at -- so a
    // command's own arguments do not count. UsbBus::ensurePreloaded is called with argc and argv
    // ahead of the full parse.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--hid") == 0) hid = true;
        if (strcmp(argv[i], "--usb-loader") == 0) usb_loader = true;
    }
    if (hid || usb_loader) ztsim::UsbBus::ensurePreloaded(argc, argv);

    RomConfig config;
    SaveFiles save;
    std::string link_path;
    FILE* log = nullptr;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i) command.push_back(argv[i]);
            break;
        }
        // Already taken by the first pass.
        if (a == "--hid" || a == "--usb-loader") continue;
        // Consumes the next argument as the option's value. When the option is last, the program
        // exits with status 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "zt-imx-sdp: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--link") {
            link_path = value("--link");
        } else if (a == "--fuse-low" || a == "--fuse-high") {
            const char* v = value(a.c_str());
            if (!parse_hex(v, a == "--fuse-low" ? &config.fuse_cfg0 : &config.fuse_cfg1)) {
                fprintf(stderr, "zt-imx-sdp: %s: not a 32-bit hex number: %s\n", a.c_str(), v);
                return 2;
            }
        } else if (a == "--jump-word") {
            const char* v = value("--jump-word");
            if (!parse_hex(v, &config.jump_value)) {
                fprintf(stderr, "zt-imx-sdp: --jump-word: not a 32-bit hex number: %s\n", v);
                return 2;
            }
            // Enabled only after the value parsed.
            config.jump_word = true;
        } else if (a == "--silent") {
            config.faults.silent = true;
        } else if (a == "--unsolicited") {
            config.faults.unsolicited = true;
        } else if (a == "--bad-completion") {
            config.faults.bad_completion = true;
        } else if (a == "--no-security-word") {
            config.faults.no_security = true;
        } else if (a == "--vanish-after") {
            const char* v = value("--vanish-after");
            char* end = nullptr;
            unsigned long n = strtoul(v, &end, 10);
            // Decimal, at least 1 and fitting 32 bits: "4096" is taken, while "0" and "12k" are
            // refused.
            if (end == v || *end != '\0' || n == 0 || n > 0xFFFFFFFFul) {
                fprintf(stderr, "zt-imx-sdp: --vanish-after: not a positive count: %s\n", v);
                return 2;
            }
            config.faults.vanish_after = uint32_t(n);
        } else if (a == "--no-loader") {
            save.no_loader = true;
        } else if (a == "--save-loaded") {
            save.loaded = value("--save-loaded");
        } else if (a == "--save-firmware") {
            save.firmware = value("--save-firmware");
        } else if (a == "--log") {
            const char* v = value("--log");
            // "-" shares standard error; any other value opens a file for writing, truncating it.
            log = strcmp(v, "-") == 0 ? stderr : fopen(v, "w");
            if (log == nullptr) {
                fprintf(stderr, "zt-imx-sdp: cannot write %s: %s\n", v, strerror(errno));
                return 2;
            }
        } else {
            fprintf(stderr, "zt-imx-sdp: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
    }
    config.log = log;
    // The mode checks run after the whole parse, so the order of options does not matter.
    if (hid && usb_loader) {
        fprintf(stderr, "zt-imx-sdp: --hid and --usb-loader exclude each other\n");
        return 2;
    }
    if (!command.empty() && !hid && !usb_loader) {
        fprintf(stderr, "zt-imx-sdp: a command runs only with --hid or --usb-loader\n");
        return 2;
    }
    if (!save.firmware.empty() && !hid && !usb_loader) {
        fprintf(stderr, "zt-imx-sdp: --save-firmware needs a bus for the loader (--hid or --usb-loader)\n");
        return 2;
    }
    if (hid) return serve_hid(config, save, command);

    return serve_pty(config, link_path, usb_loader, save, command);
}
