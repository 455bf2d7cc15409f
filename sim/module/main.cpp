// zt-module: a virtual Zentrel module on TCP (loopback), a pseudo-terminal
// or the virtual USB bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "child_process.h"
#include "discovery_responder.h"
#include "module_options.h"
#include "module_transport.h"
#include "module_usb.h"

namespace {

// Stop pipe of the running main; set before any signal handler is installed, so the handler never
// finds it null.
ztmod::StopPipe* gStop = nullptr;

// Runs for SIGINT and SIGTERM, and for SIGCHLD while a command runs on the bus; each triggers the
// pipe whose read end the Run loops are given.
void sOnSignal(int) { gStop->Trigger(); }

// Runs the command with the bus's environment; returns its PID, or -1 with
// errno set.
pid_t sStartCommand(const std::vector<std::string>& command, const std::vector<std::string>& environment)
{
    ChildCommand child;
    child.argv = command;
    child.search_path = true;
    child.extra_env = environment;
    child.default_signals = {SIGPIPE};  // ignored here, not in the command
    return ChildProcess_Start(child, nullptr);
}

// Serves the main module plus one module per extra USB identity on the virtual bus until stopped.
// With no command it prints export lines for the bus's environment; with one it runs the command
// in that environment and returns its exit status (128 + signal number when killed), 127 when the
// program cannot run, and 1 when the host or the command cannot start.
int sRunUsb(ztmod::ModuleOptions& options, ztmod::VirtualModule& module, const ztmod::VirtualModule::LogSink& log,
            ztmod::StopPipe& stop)
{
    std::vector<std::unique_ptr<ztmod::VirtualModule>> more;
    std::vector<ztmod::VirtualModule*> all{&module};
    for (const ztmod::Identity& id : options.usb_modules) {
        // Extra modules copy the main configuration but lose its devices, faults and every save
        // and state file path, so those files come from the main module alone.
        ztmod::ModuleConfig c = options.config;
        c.identity = id;
        c.devices.clear();
        c.faults.clear();
        c.behaviour.save_loader.clear();
        c.behaviour.save_firmware.clear();
        c.behaviour.state_file.clear();
        more.push_back(std::make_unique<ztmod::VirtualModule>(c, log));
        all.push_back(more.back().get());
    }
    // The host is given raw pointers; the modules live in module and more, and more is declared
    // first, so both outlast the host.
    ztmod::UsbModuleHost host(all);
    std::string error = host.Start();
    if (!error.empty()) {
        fprintf(stderr, "zt-module: %s\n", error.c_str());
        return 1;
    }
    pid_t child = -1;
    if (options.command.empty()) {
        for (const std::string& e : host.Environment())
            printf("export %s\n", e.c_str());
        printf("# waiting; end with Ctrl-C\n");
        fflush(stdout);
    } else {
        // SIGCHLD triggers the stop pipe, so the bus stops when the command ends; SA_NOCLDSTOP
        // keeps a merely stopped child from doing so. It is installed before the start so an
        // immediate exit is not missed.
        struct sigaction sa {};
        sa.sa_handler = sOnSignal;
        sa.sa_flags = SA_NOCLDSTOP;
        sigaction(SIGCHLD, &sa, nullptr);
        child = sStartCommand(options.command, host.Environment());
        if (child < 0 && ChildProcess_ProgramFailed(errno)) {
            fprintf(stderr, "zt-module: cannot run %s\n", options.command[0].c_str());
            return 127;  // a shell's status for a command that cannot run
        }
        if (child < 0) {
            fprintf(stderr, "zt-module: cannot start the command\n");
            return 1;
        }
    }
    int status = 0;
    host.Run(stop.read_fd());
    if (child > 0) {
        int st = 0;
        if (waitpid(child, &st, WNOHANG) != child) {
            // Stopped by a signal before the command ended: stop it too, by its PID.
            kill(child, SIGTERM);
            waitpid(child, &st, 0);
        }
        // Example: a command killed by SIGTERM (15) gives 143, as a shell reports it.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status;
}

// Log destination shared by main's banner lines and the module's log sink; standard error unless a
// file is opened.
class LogFile {
public:
    bool Open(const std::string& path, bool quiet)
    {
        quiet_ = quiet;
        // Quiet, an empty path or "-" keeps standard error; a file is opened for appending, so
        // lines from earlier runs stay.
        if (quiet || path.empty() || path == "-")
            return true;
        fh_ = fopen(path.c_str(), "a");
        return fh_ != nullptr;
    }
    ~LogFile()
    {
        // Closes only a file this object opened.
        if (fh_ && fh_ != stderr)
            fclose(fh_);
    }
    void Line(const std::string& text)
    {
        if (quiet_)
            return;
        // The mutex keeps lines from different callers whole, and each line is flushed at once.
        std::lock_guard<std::mutex> hold(lock_);
        fprintf(fh_, "%s\n", text.c_str());
        fflush(fh_);
    }

private:
    std::mutex lock_;
    FILE* fh_ = stderr;
    bool quiet_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    ztmod::ModuleOptions options;
    std::string error = ztmod::ParseModuleOptions(argc, argv, options);
    // Help is checked before the parse error, so a set help flag wins over an error.
    if (options.help) {
        fputs(ztmod::kModuleUsage, stdout);
        return 0;
    }
    if (!error.empty()) {
        fprintf(stderr, "zt-module: %s\n(--help shows the usage)\n", error.c_str());
        // Exit status 2 marks a usage error.
        return 2;
    }
    if (options.transport == ztmod::TransportKind::kUsb)
        ztsim::UsbBus::ensurePreloaded(argc, argv);  // re-executes once under the umockdev preload
    // A command run on the bus has the terminal to itself: the packet log
    // is written only when asked for with --log.
    if (!options.command.empty() && options.log_path.empty())
        options.quiet = true;
    LogFile log;
    if (!log.Open(options.log_path, options.quiet)) {
        fprintf(stderr, "zt-module: cannot open log file '%s'\n", options.log_path.c_str());
        return 1;
    }
    ztmod::StopPipe stop;
    gStop = &stop;
    struct sigaction sa {};
    sa.sa_handler = sOnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writes to a closed connection then fail with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Quiet, the module makes no log lines at all.
    ztmod::VirtualModule::LogSink sink;
    if (!options.quiet)
        sink = [&log](const std::string& line) { log.Line(line); };
    // The sink captures log by reference; log is declared before module, so it outlives it.
    ztmod::VirtualModule module(options.config, sink);
    const ztmod::Identity& id = options.config.identity;
    char banner[200];
    // With Identity's default fields this reads "module 40F5849A model 13 version 1.9.15 build
    // 1187 address 2"; " (router)" is added when the module has devices behind it.
    snprintf(banner, sizeof banner, "module %08X model %u version %s build %u address %u%s", id.serial, id.model,
             ztmod::VersionText(id.version).c_str(), id.build, id.address,
             options.config.devices.empty() ? "" : " (router)");
    log.Line(banner);
    for (const auto& d : options.config.devices) {
        snprintf(banner, sizeof banner, "  device %08X model %u version %s build %u at address %u", d.identity.serial,
                 d.identity.model, ztmod::VersionText(d.identity.version).c_str(), d.identity.build,
                 d.identity.address);
        log.Line(banner);
    }

    std::unique_ptr<ztmod::ModuleTransport> transport;
    DiscoveryResponder responder;
    switch (options.transport) {
    case ztmod::TransportKind::kTcp: {
        auto tcp = std::make_unique<ztmod::TcpModuleServer>(module);
        error = tcp->Listen(options.port, options.interface);
        if (!error.empty()) {
            fprintf(stderr, "zt-module: %s\n", error.c_str());
            return 1;
        }
        // Discovery is offered only for TCP and announces the port the server reports after
        // Listen.
        if (options.discovery) {
            DiscoveryResponderConfig dc;
            dc.interface_address = options.interface;
            dc.serial_number = id.serial;
            dc.module_address = id.address;
            dc.tcp_port = uint16_t(tcp->port());
            dc.model = id.model;
            if (!responder.start(dc, &error)) {
                fprintf(stderr, "zt-module: discovery: %s\n", error.c_str());
                return 1;
            }
            log.Line("answering discovery probes on " + options.interface);
        }
        // The listening address goes to standard output; log lines go to standard error or the log
        // file.
        printf("listening on %s:%d\n", options.interface.c_str(), tcp->port());
        transport = std::move(tcp);
        break;
    }
    case ztmod::TransportKind::kPty: {
        auto pty = std::make_unique<ztmod::PtyModule>(module);
        error = pty->Open(options.pty_link);
        if (!error.empty()) {
            fprintf(stderr, "zt-module: %s\n", error.c_str());
            return 1;
        }
        printf("pty %s\n", pty->path().c_str());
        transport = std::move(pty);
        break;
    }
    // The USB transport runs to completion inside sRunUsb; files are saved after the bus stops,
    // and a save failure turns a status of 0 into 1 but keeps a command's own nonzero status.
    default: {
        int status = sRunUsb(options, module, sink, stop);
        std::string save_error;
        if (!module.core().SaveFiles(&save_error)) {
            fprintf(stderr, "zt-module: %s\n", save_error.c_str());
            return status ? status : 1;
        }
        return status;
    }
    }
    // Flushed so the listening or pty line is out before Run blocks, even when standard output is
    // a pipe.
    fflush(stdout);
    transport->Run(stop.read_fd());
    std::string save_error;
    // Received loader and firmware code are written once the transport has stopped.
    if (!module.core().SaveFiles(&save_error)) {
        fprintf(stderr, "zt-module: %s\n", save_error.c_str());
        return 1;
    }
    return 0;
}
