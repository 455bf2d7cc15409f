// zt-module: a virtual Zentrel module on TCP (loopback), a pseudo-terminal
// or the virtual USB bus.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "module_options.h"
#include "module_transport.h"

namespace {

ztmod::StopPipe* gStop = nullptr;

void sOnSignal(int) { gStop->Trigger(); }

class LogFile {
public:
    bool Open(const std::string& path, bool quiet)
    {
        quiet_ = quiet;
        if (quiet || path.empty())
            return true;
        fh_ = fopen(path.c_str(), "a");
        return fh_ != nullptr;
    }
    ~LogFile()
    {
        if (fh_ && fh_ != stderr)
            fclose(fh_);
    }
    void Line(const std::string& text)
    {
        if (quiet_)
            return;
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
    if (options.help) {
        fputs(ztmod::kModuleUsage, stdout);
        return 0;
    }
    if (!error.empty()) {
        fprintf(stderr, "zt-module: %s\n(--help shows the usage)\n", error.c_str());
        return 2;
    }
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
    signal(SIGPIPE, SIG_IGN);

    ztmod::VirtualModule module(options.config, [&log](const std::string& line) { log.Line(line); });
    const ztmod::Identity& id = options.config.identity;
    char banner[200];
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
    switch (options.transport) {
    case ztmod::TransportKind::kTcp: {
        auto tcp = std::make_unique<ztmod::TcpModuleServer>(module);
        error = tcp->Listen(options.port);
        if (!error.empty()) {
            fprintf(stderr, "zt-module: %s\n", error.c_str());
            return 1;
        }
        if (options.discovery) {
            fprintf(stderr, "zt-module: --discovery is not available in this build\n");
            return 1;
        }
        printf("listening on 127.0.0.1:%d\n", tcp->port());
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
    default:
        fprintf(stderr, "zt-module: the virtual USB bus is not available in this build\n");
        return 1;
    }
    fflush(stdout);
    transport->Run(stop.read_fd());
    std::string save_error;
    if (!module.core().SaveFiles(&save_error)) {
        fprintf(stderr, "zt-module: %s\n", save_error.c_str());
        return 1;
    }
    return 0;
}
