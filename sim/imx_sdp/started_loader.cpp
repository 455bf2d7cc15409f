#include "started_loader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "queued_model.h"
#include "virtual_module.h"

namespace {

// Waiting between an unplug and the next plug lets udev listeners keep up.
constexpr auto kReplugGap = std::chrono::milliseconds(150);

using LoaderModel = ztsim::QueuedDeviceModel;

}  // namespace

struct StartedLoader::Impl {
    ztsim::UsbBus& bus;
    FILE* log;
    std::string config_error;
    std::unique_ptr<ztmod::VirtualModule> vm;
    std::shared_ptr<LoaderModel> model;
    ztsim::UsbDeviceConfig config;
    int wake_fd = -1;
    int stop_fd = -1;
    int id = 0;
    std::thread thread;

    Impl(ztsim::UsbBus& b, FILE* l) : bus(b), log(l) {}
    void Run();
};

StartedLoader::StartedLoader(ztsim::UsbBus& bus, uint32_t fuse_low, uint32_t fuse_high, FILE* log,
                             const std::string& save_firmware)
    : impl_(new Impl(bus, log))
{
    ztmod::ModuleConfig mc;
    mc.identity.serial = kSerial;
    mc.identity.name = "recovery loader";
    mc.identity.unique_id = {fuse_low, fuse_high, 0, 0};
    // A recovery loader takes firmware at once, as an ordinary update.
    mc.start_in_loader = true;
    mc.behaviour.save_firmware = save_firmware;
    impl_->config_error = ztmod::CheckConfig(mc);
    if (!impl_->config_error.empty()) return;
    FILE* sink = log;
    impl_->vm = std::make_unique<ztmod::VirtualModule>(mc, [sink](const std::string& line) {
        if (sink == nullptr) return;
        fprintf(sink, "loader: %s\n", line.c_str());
        fflush(sink);
    });
    impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->model = std::make_shared<LoaderModel>(impl_->wake_fd);
    char serial[16];
    snprintf(serial, sizeof serial, "%08X", kSerial);
    impl_->config.serial = serial;
    impl_->config.productId = impl_->vm->core().identity().model;
    impl_->config.product = "Zentrel recovery loader";
}

StartedLoader::~StartedLoader()
{
    if (impl_->thread.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(impl_->stop_fd, &one, sizeof one);
        (void)n;
        impl_->thread.join();
    }
    for (int fd : {impl_->wake_fd, impl_->stop_fd})
        if (fd >= 0) close(fd);
}

std::string StartedLoader::Start()
{
    if (impl_->wake_fd < 0 || impl_->stop_fd < 0) return "cannot make an event descriptor";
    if (!impl_->config_error.empty()) return impl_->config_error;
    try {
        impl_->id = impl_->bus.plug(impl_->config, impl_->model);
    } catch (const std::exception& e) {
        return std::string("cannot plug the loader in: ") + e.what();
    }
    if (impl_->log) {
        fprintf(impl_->log, "loader %s plugged in\n", impl_->config.serial.c_str());
        fflush(impl_->log);
    }
    impl_->thread = std::thread([this] { impl_->Run(); });
    return "";
}

void StartedLoader::Impl::Run()
{
    using ztmod::Clock;
    bool plugged = true;
    uint64_t drops_seen = vm->drops();
    int handles = 0;
    Clock::time_point unplugged_at{};
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = 200;
        if (plugged && (vm->drops() != drops_seen || !vm->LinkWanted(now))) {
            // A reset: the device leaves the bus and comes back.
            drops_seen = vm->drops();
            bus.unplug(id);
            plugged = false;
            handles = 0;
            unplugged_at = now;
            model->Take();
            vm->HostGone(now);
        }
        if (!plugged && vm->LinkWanted(now) && now - unplugged_at >= kReplugGap) {
            drops_seen = vm->drops();
            plugged = bus.replug(id);
            if (!plugged) unplugged_at = now;
        }
        if (plugged) {
            int open = bus.openHandles(id);
            if (open == 0 && handles > 0) {
                model->clearIn();
                vm->HostGone(now);
            }
            handles = open;
            std::vector<uint8_t> in = model->Take();
            if (!in.empty()) vm->Receive(in.data(), in.size(), now);
            vm->Tick(now);
            std::vector<uint8_t> out = vm->TakeOutput(now);
            vm->Tick(now);
            if (!out.empty()) model->send(out);
            Clock::time_point wake = vm->NextWake(now);
            if (wake != Clock::time_point::max()) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
                timeout = std::min<int>(timeout, ms < 0 ? 0 : int(ms));
            }
        } else if (vm->LinkWanted(now)) {
            timeout = 20;
        }
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) return;
        if (p[0].revents) return;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(wake_fd, &v, sizeof v);
            (void)n;
        }
    }
}
