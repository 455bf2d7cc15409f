/*
 * Turns the fuse words into a recovery loader module, presents it on the virtual USB bus through a
 * UsbModuleHost, and serves it on a thread of its own. The constructor only prepares: it checks
 * the configuration and, when that is valid, makes the module, an eventfd and the host. Start
 * plugs the module in and runs the host's Run with that eventfd on the thread. The destructor
 * signals the eventfd, joins the thread and closes the descriptor.
 */
#include "started_loader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "module_usb.h"
#include "virtual_module.h"

struct StartedLoader::Impl {
    FILE* log;
    std::string config_error;
    std::unique_ptr<ztmod::VirtualModule> vm;
    std::unique_ptr<ztmod::UsbModuleHost> host;  // plugs the module in and serves it
    int stop_fd = -1;
    std::thread thread;

    explicit Impl(FILE* l) : log(l) {}
};

StartedLoader::StartedLoader(ztsim::UsbBus& bus, uint32_t fuse_low, uint32_t fuse_high, FILE* log,
                             const std::string& save_firmware)
    : impl_(new Impl(log))
{
    ztmod::ModuleConfig mc;
    mc.identity.serial = kSerial;
    mc.identity.name = "recovery loader";
    mc.identity.unique_id = {fuse_low, fuse_high, 0, 0};
    // A recovery loader takes firmware at once, as an ordinary update.
    mc.start_in_loader = true;
    mc.behaviour.save_firmware = save_firmware;
    impl_->config_error = ztmod::CheckConfig(mc);
    // With a configuration error nothing else is made.
    if (!impl_->config_error.empty()) return;
    FILE* sink = log;
    // The sink is captured by value; a null log drops every line.
    impl_->vm = std::make_unique<ztmod::VirtualModule>(mc, [sink](const std::string& line) {
        if (sink == nullptr) return;
        fprintf(sink, "loader: %s\n", line.c_str());
        fflush(sink);
    });
    impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ztmod::UsbHostOptions options;
    options.bus = &bus;
    options.product = "Zentrel recovery loader";
    options.notes = false;
    impl_->host = std::make_unique<ztmod::UsbModuleHost>(std::vector<ztmod::VirtualModule*>{impl_->vm.get()},
                                                         options);
}

StartedLoader::~StartedLoader()
{
    // Writing 1 to the eventfd tells Run to stop. The join completes before the descriptor is
    // closed below.
    if (impl_->thread.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(impl_->stop_fd, &one, sizeof one);
        (void)n;
        impl_->thread.join();
    }
    if (impl_->stop_fd >= 0) close(impl_->stop_fd);
}

std::string StartedLoader::Start()
{
    // (No descriptor is made for a configuration in error.)
    if (impl_->stop_fd < 0 || !impl_->host->Ready()) return "cannot make an event descriptor";
    if (!impl_->config_error.empty()) return impl_->config_error;
    try {
        impl_->host->Plug();
    } catch (const std::exception& e) {
        return std::string("cannot plug the loader in: ") + e.what();
    }
    if (impl_->log) {
        fprintf(impl_->log, "loader %08X plugged in\n", kSerial);
        fflush(impl_->log);
    }
    impl_->thread = std::thread([this] { impl_->host->Run(impl_->stop_fd); });
    return "";
}
