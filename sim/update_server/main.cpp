// zt-update-server: a stand-in for the Zentrel update server on 127.0.0.1.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "options.h"
#include "request_log.h"
#include "sample_data.h"
#include "server_routes.h"
#include "stall_gate.h"

namespace {

std::unique_ptr<httplib::Server> sMakeServer(const ServerOptions& options)
{
    if (options.cert_path.empty())
        return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(options.cert_path.c_str(), options.key_path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    ServerOptions options;
    std::string error = ParseServerOptions(argc, argv, options);
    if (!error.empty()) {
        fprintf(stderr, "zt-update-server: %s\n(--help shows the usage)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (!options.sample_dir.empty())
        return MakeSampleData(options.sample_dir) ? 0 : 1;

    std::error_code ec;
    if (!std::filesystem::is_directory(options.data_dir, ec)) {
        fprintf(stderr, "zt-update-server: data directory '%s' does not exist\n", options.data_dir.c_str());
        return 1;
    }
    RequestLog log;
    if (!log.Open(options.log_path)) {
        fprintf(stderr, "zt-update-server: cannot open log file '%s'\n", options.log_path.c_str());
        return 1;
    }

    // Shutdown signals are taken by one thread; every other thread, the
    // server's pool included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server = sMakeServer(options);
    if (!server->is_valid()) {
        fprintf(stderr, "zt-update-server: cannot load certificate '%s' or key '%s'\n", options.cert_path.c_str(),
                options.key_path.c_str());
        return 1;
    }
    StallGate gate;
    InstallRoutes(*server, options, log, gate);

    int port = options.port;
    if (port == 0)
        port = server->bind_to_any_port("127.0.0.1");
    else if (!server->bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "zt-update-server: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }

    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        gate.Open();
        // A signal may come before the accept loop runs; stop() is a no-op
        // until then, so keep asking until the loop has ended.
        while (!finished) {
            server->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    printf("listening on %s://127.0.0.1:%d/cgi/u\n", options.cert_path.empty() ? "http" : "https", port);
    fflush(stdout);
    bool served = server->listen_after_bind();
    finished = true;
    // Wake the waiter if the server ended by itself.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return served ? 0 : 1;
}
