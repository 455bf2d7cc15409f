// zt-usb-bus: runs a program with virtual USB devices (see --help).
#include "child_process.h"
#include "options.h"
#include "usb_bus.h"
#include "usb_models.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>

using namespace ztsim;

namespace {

// One device from the command line and its model. An id of 0 means the device was never plugged;
// after an unplug the id is kept so that later plugs reuse it.
struct Slot {
    BusDeviceOption option;
    std::shared_ptr<UsbDeviceModel> model;
    int id = 0;  // bus id once plugged the first time
};

bool gVerbose = false;

void say(const std::string& s) {
    if (gVerbose) fprintf(stderr, "zt-usb-bus: %s\n", s.c_str());
}

// Copies the command-line faults onto the bus's fault record. plugSlot does this only on the first
// plug, so faults changed later through the control FIFO survive a replug.
void applyFaults(UsbFaults& f, const BusDeviceOption& o) {
    f.stallIn = o.stallIn;
    f.stallOut = o.stallOut;
    f.ioErrorIn = o.ioErrorIn;
    f.ioErrorOut = o.ioErrorOut;
    f.nakOut = o.nakOut;
    f.busy = o.busy;
    f.accessDenied = o.accessDenied;
    f.serialUnreadable = o.serialUnreadable;
    f.clearHaltFails = o.clearHaltFails;
}

// The first plug creates the bus device; later plugs call replug with the same id. The result is
// false when replug refuses or plugging throws, and the exception text is printed with the 1-based
// device number.
bool plugSlot(UsbBus& bus, Slot& s, int index) {
    try {
        if (s.id == 0) {
            s.id = bus.plug(s.option.config, s.model);
            applyFaults(bus.faults(s.id), s.option);
        } else if (!bus.replug(s.id)) {
            return false;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "zt-usb-bus: device %d: %s\n", index, e.what());
        return false;
    }
    say("plugged device " + std::to_string(index) + " (" + s.option.config.serial + ") at " + bus.devnode(s.id));
    return true;
}

bool unplugSlot(UsbBus& bus, Slot& s, int index) {
    // Fails for a slot that was never plugged or when the bus refuses the unplug.
    if (s.id == 0 || !bus.unplug(s.id)) return false;
    say("unplugged device " + std::to_string(index));
    return true;
}

// One control command; returns the answer line.
std::string runCommand(UsbBus& bus, std::vector<Slot>& slots, const std::string& line) {
    // Each line is a verb, a 1-based device number and arguments; "list" takes no number. For
    // example, "fault 2 stall-in 3" sets stallIn to 3 on device 2.
    std::istringstream in(line);
    std::string verb, name;
    int n = 0, count = 1;
    in >> verb;
    if (verb == "list") {
        std::ostringstream out;
        for (size_t i = 0; i < slots.size(); ++i)
            out << (i + 1) << " " << slots[i].option.config.serial << " "
                << (slots[i].id && bus.plugged(slots[i].id) ? "plugged" : "unplugged") << "\n";
        return out.str();
    }
    if (!(in >> n) || n < 1 || n > static_cast<int>(slots.size())) return "error: no such device\n";
    Slot& s = slots[static_cast<size_t>(n - 1)];
    if (verb == "unplug") return unplugSlot(bus, s, n) ? "ok\n" : "error: not plugged\n";
    if (verb == "plug") return plugSlot(bus, s, n) ? "ok\n" : "error: already plugged\n";
    if (verb == "fault") {
        if (!(in >> name)) return "error: fault needs a name\n";
        // A missing count means 1. Counted faults take the number as given; the flag faults treat
        // any non-zero count as on.
        if (!(in >> count)) count = 1;
        // Faults are stored on the bus record, which exists only after a first plug.
        if (s.id == 0) return "error: device was never plugged\n";
        UsbFaults& f = bus.faults(s.id);
        if (name == "stall-in") f.stallIn = count;
        else if (name == "stall-out") f.stallOut = count;
        else if (name == "io-error-in") f.ioErrorIn = count;
        else if (name == "io-error-out") f.ioErrorOut = count;
        else if (name == "nak-out") f.nakOut = count != 0;
        else if (name == "busy") f.busy = count != 0;
        else if (name == "access-denied") f.accessDenied = count != 0;
        else if (name == "serial-unreadable") f.serialUnreadable = count != 0;
        else if (name == "clear-halt-fails") f.clearHaltFails = count != 0;
        else return "error: unknown fault " + name + "\n";
        return "ok\n";
    }
    return "error: unknown command " + verb + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    BusOptions opt;
    std::string error;
    if (!parseBusOptions(argc, argv, &opt, &error)) {
        // Bad options exit with 2 after printing the error and the usage text.
        fprintf(stderr, "zt-usb-bus: %s\n%s", error.c_str(), busUsage());
        return 2;
    }
    if (opt.help) {
        fputs(busUsage(), stdout);
        return 0;
    }
    gVerbose = opt.verbose;
    UsbBus::ensurePreloaded(argc, argv);

    // Signals arrive through a descriptor; every thread inherits the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

    int events[2];
    // A wake-up pipe: peer-close callbacks on other threads write a byte here so that poll
    // returns. O_NONBLOCK keeps such writes from blocking when the pipe is full.
    if (pipe2(events, O_CLOEXEC | O_NONBLOCK) != 0) return 1;

    std::unique_ptr<UsbBus> bus;
    try {
        bus = std::make_unique<UsbBus>();
    } catch (const std::exception& e) {
        fprintf(stderr, "zt-usb-bus: %s\n", e.what());
        return 1;
    }

    std::vector<Slot> slots;
    std::mutex peerLock;
    // Shared between the peer-close callbacks and the main loop, always under peerLock.
    std::deque<int> peerClosed;  // slot indices whose TCP peer went away
    for (size_t i = 0; i < opt.devices.size(); ++i) {
        Slot s;
        s.option = opt.devices[i];
        if (s.option.kind == BusDeviceOption::Tcp) {
            auto m = std::make_shared<TcpBridgeModel>(s.option.host, s.option.port);
            if (s.option.unplugOnPeerClose) {
                int index = static_cast<int>(i);
                int wfd = events[1];
                // The callback only queues the slot index and wakes the loop; the unplug itself
                // happens on the main thread.
                m->setOnPeerClosed([&peerLock, &peerClosed, index, wfd] {
                    std::lock_guard<std::mutex> g(peerLock);
                    peerClosed.push_back(index);
                    (void)!write(wfd, "p", 1);
                });
            }
            s.model = m;
        } else {
            s.model = std::make_shared<EchoModel>();
        }
        slots.push_back(s);
    }
    // A device whose first timed action is a plug starts unplugged.
    for (size_t i = 0; i < slots.size(); ++i) {
        // Finds the device's earliest timed action. The strict "<" lets the first listed action
        // win a tie. With "unplug at 500, plug at 1000" the earliest is an unplug, so the device
        // starts plugged; if that first plug fails, the program exits with 1.
        bool laterPlug = false;
        int first = -1;
        for (const auto& a : opt.actions)
            if (a.deviceIndex == static_cast<int>(i + 1) && (first < 0 || a.afterMs < first)) {
                first = a.afterMs;
                laterPlug = a.plug;
            }
        if (!laterPlug && !plugSlot(*bus, slots[i], static_cast<int>(i + 1))) return 1;
    }

    int controlFd = -1;
    if (!opt.controlPath.empty()) {
        // Any old file at the path is removed first. Opening with O_RDWR gives the FIFO a writer
        // of its own, so poll does not keep reporting hang-up after outside writers close.
        unlink(opt.controlPath.c_str());
        if (mkfifo(opt.controlPath.c_str(), 0600) != 0 ||
            (controlFd = open(opt.controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            fprintf(stderr, "zt-usb-bus: cannot make the control FIFO %s: %s\n", opt.controlPath.c_str(),
                    strerror(errno));
            return 1;
        }
    }

    pid_t child = -1;
    int status = 0;
    if (!opt.command.empty()) {
        ChildCommand command;
        command.argv = opt.command;
        command.search_path = true;
        command.signal_mask = ChildProcess_MaskWithout(mask);
        child = ChildProcess_Start(command, nullptr);
        // If the program itself cannot run, the loop is skipped and cleanup still runs before
        // status 127 is returned. Any other start failure exits with 1 at once.
        if (child < 0 && ChildProcess_ProgramFailed(errno)) {
            fprintf(stderr, "zt-usb-bus: cannot run %s: %s\n", opt.command[0].c_str(), strerror(errno));
            status = 127;  // a shell's status for a command that cannot run
        } else if (child < 0) {
            fprintf(stderr, "zt-usb-bus: cannot start the command: %s\n", strerror(errno));
            return 1;
        }
    } else {
        // Without a command, the environment is printed as export lines for a shell to evaluate.
        // The loop then waits until SIGINT, SIGTERM or SIGHUP ends it.
        for (const auto& e : bus->environment()) printf("export %s\n", e.c_str());
        printf("# waiting; end with Ctrl-C\n");
        fflush(stdout);
    }

    // Action times count from here, after the initial plugs and the child's start.
    auto start = std::chrono::steady_clock::now();
    std::vector<bool> done(opt.actions.size(), false);
    std::string controlLine;
    bool running = status == 0;  // not when the command could not run
    while (running) {
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        // Each pass runs every due action once and sets the poll timeout to the nearest pending
        // one; -1 waits indefinitely. With actions at 500 and 1200 and 600 ms elapsed, the first
        // runs and the timeout becomes 600.
        for (size_t i = 0; i < opt.actions.size(); ++i) {
            if (done[i]) continue;
            const auto& a = opt.actions[i];
            if (a.afterMs <= elapsed) {
                done[i] = true;
                Slot& s = slots[static_cast<size_t>(a.deviceIndex - 1)];
                if (a.plug)
                    plugSlot(*bus, s, a.deviceIndex);
                else
                    unplugSlot(*bus, s, a.deviceIndex);
            } else if (timeout < 0 || a.afterMs - elapsed < timeout) {
                timeout = a.afterMs - elapsed;
            }
        }
        pollfd fds[3] = {{sigFd, POLLIN, 0}, {events[0], POLLIN, 0}, {controlFd, POLLIN, 0}};
        int r = poll(fds, controlFd >= 0 ? 3 : 2, timeout);
        // An interrupted poll just starts another pass.
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sigFd, &si, sizeof si) == sizeof si) {
                // Only our child's exit ends the loop. Its exit code is passed through, and a
                // death by signal gives 128 plus the signal number: SIGTERM (15) gives 143.
                if (si.ssi_signo == SIGCHLD) {
                    int st;
                    if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
                        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                        running = false;
                    }
                } else if (child > 0) {
                    // Other signals are forwarded to the child; without a child they end the loop.
                    kill(child, static_cast<int>(si.ssi_signo));
                } else {
                    running = false;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            char buf[64];
            (void)!read(events[0], buf, sizeof buf);
            std::deque<int> closed;
            {
                std::lock_guard<std::mutex> g(peerLock);
                closed.swap(peerClosed);
            }
            // The queue holds 0-based indices, while unplugSlot takes the 1-based number used in
            // messages.
            for (int index : closed) unplugSlot(*bus, slots[static_cast<size_t>(index)], index + 1);
        }
        if (controlFd >= 0 && (fds[2].revents & POLLIN)) {
            char buf[512];
            ssize_t n = read(controlFd, buf, sizeof buf);
            // Bytes accumulate until a newline, so a command split across reads is kept for the
            // next pass.
            if (n > 0) controlLine.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = controlLine.find('\n')) != std::string::npos) {
                std::string line = controlLine.substr(0, nl);
                controlLine.erase(0, nl + 1);
                std::string answer = runCommand(*bus, slots, line);
                // Answers always end in a newline, which is dropped for the verbose log. Answers
                // go to standard error, never back through the FIFO, and a list is printed even
                // without verbose.
                say(line + ": " + answer.substr(0, answer.size() - 1));
                if (line.rfind("list", 0) == 0) fputs(answer.c_str(), stderr);
            }
        }
    }
    if (controlFd >= 0) {
        close(controlFd);
        unlink(opt.controlPath.c_str());
    }
    // The bus is destroyed explicitly before returning the child's status.
    bus.reset();
    return status;
}
