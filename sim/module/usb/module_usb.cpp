/*
 * Puts each virtual module on a virtual USB bus as its own device and serves them all from one
 * poll loop on the calling thread. The constructor builds one slot per module, whose queued device
 * model is given the shared eventfd that Run polls; Start makes a bus when none was passed in and
 * plugs every slot. Each pass of Run unplugs a slot whose module dropped its link, plugs it in
 * again after a short gap, moves bytes between the model and the module, and then sleeps until the
 * earliest module wake, a wake on the eventfd or the stop descriptor.
 */
#include "module_usb.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "queued_model.h"

namespace ztmod {

namespace {

// Plugging in again at once after an unplug can overrun the listeners of
// udev events; a real module takes longer to come back anyway.
constexpr auto kReplugGap = std::chrono::milliseconds(150);

using ModuleModel = ztsim::QueuedDeviceModel;

}  // namespace

// Per-module state: drops_seen is the module's drop count last acted on, so a drop and recovery
// between two passes still causes an unplug; handles is the open-handle count of the last pass;
// unplugged_at starts the replug gap.
struct UsbModuleHost::Slot {
    VirtualModule* vm = nullptr;
    std::shared_ptr<ModuleModel> model;
    ztsim::UsbDeviceConfig config;
    int id = 0;
    bool plugged = false;
    uint64_t drops_seen = 0;
    int handles = 0;
    Clock::time_point unplugged_at{};
};

UsbModuleHost::UsbModuleHost(std::vector<VirtualModule*> modules, UsbHostOptions options)
    : options_(std::move(options)), bus_(options_.bus)
{
    // Non-blocking, so the read in Run cannot hang on a zero counter; on failure Ready() is false
    // and Start refuses.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (VirtualModule* vm : modules) {
        auto slot = std::make_unique<Slot>();
        slot->vm = vm;
        slot->model = std::make_shared<ModuleModel>(wake_fd_);
        char serial[16];
        // Eight upper-case hex digits, e.g. serial 0x1A2B gives "00001A2B"; Run rebuilds it the
        // same way to spot a changed serial.
        snprintf(serial, sizeof serial, "%08X", vm->core().identity().serial);
        slot->config.serial = serial;
        slot->config.productId = vm->core().identity().model;
        slot->config.product = options_.product;
        slots_.push_back(std::move(slot));
    }
}

UsbModuleHost::~UsbModuleHost()
{
    // The bus goes first, while the descriptor its models were given is still open.
    own_bus_.reset();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

std::string UsbModuleHost::Start()
{
    if (!Ready())
        return "cannot make an event descriptor";
    try {
        // A null bus here means the options named none, so the host makes and owns one.
        if (bus_ == nullptr) {
            own_bus_ = std::make_unique<ztsim::UsbBus>();
            bus_ = own_bus_.get();
        }
        // Plug throws when the bus refuses a device; the exception becomes the returned error
        // text.
        Plug();
    } catch (const std::exception& e) {
        return std::string("virtual USB bus: ") + e.what();
    }
    return "";
}

void UsbModuleHost::Plug()
{
    for (auto& s : slots_) {
        s->id = bus_->plug(s->config, s->model);
        s->plugged = true;
        // Drops counted before plugging in must not cause an unplug on the first pass of Run.
        s->drops_seen = s->vm->drops();
        Note(*s->vm, Clock::now(), "usb: plugged in as " + s->config.serial + " at " + bus_->devnode(s->id));
    }
}

void UsbModuleHost::Note(VirtualModule& vm, Clock::time_point now, const std::string& text)
{
    if (options_.notes)
        vm.Note(now, text);
}

std::vector<std::string> UsbModuleHost::Environment() const
{
    return bus_ ? bus_->environment() : std::vector<std::string>{};
}

void UsbModuleHost::Run(int stop_fd)
{
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = 200;  // also how often closed handles are noticed
        for (auto& s : slots_) {
            VirtualModule& vm = *s->vm;
            // Either a drop was counted since the last pass or the link is down right now.
            if (s->plugged && (vm.drops() != s->drops_seen || !vm.LinkWanted(now))) {
                s->drops_seen = vm.drops();
                bus_->unplug(s->id);
                s->plugged = false;
                s->handles = 0;
                s->unplugged_at = now;
                // The returned bytes are discarded: whatever the host wrote before the unplug
                // never reaches the module.
                s->model->Take();
                vm.HostGone(now);
                Note(vm, now, "usb: unplugged");
            }
            // A module unplugged at t is plugged in again no earlier than t + 150 ms.
            if (!s->plugged && vm.LinkWanted(now) && now - s->unplugged_at >= kReplugGap) {
                s->drops_seen = vm.drops();
                char serial[16];
                snprintf(serial, sizeof serial, "%08X", vm.core().identity().serial);
                // The char array is compared by content against the std::string.
                if (serial == s->config.serial) {
                    s->plugged = bus_->replug(s->id);
                } else {
                    // It comes back under another serial number (a loader
                    // presenting its own): another device.
                    s->config.serial = serial;
                    try {
                        s->id = bus_->plug(s->config, s->model);
                        s->plugged = true;
                    } catch (const std::exception& e) {
                        Note(vm, now, std::string("usb: cannot plug in: ") + e.what());
                    }
                }
                if (s->plugged)
                    Note(vm, now, "usb: plugged in again as " + s->config.serial + " at " + bus_->devnode(s->id));
                else
                    s->unplugged_at = now;
            }
            if (!s->plugged) {
                // While waiting to be plugged in again the loop wakes every 20 ms at most.
                if (vm.LinkWanted(now))
                    timeout = std::min(timeout, 20);
                continue;
            }
            // A host that closed the device is gone: what it left unread is
            // thrown away, as a real device's endpoint buffer would be.
            int handles = bus_->openHandles(s->id);
            // Only the change from open to none counts, so the module hears HostGone once per
            // close.
            if (handles == 0 && s->handles > 0) {
                s->model->clearIn();
                vm.HostGone(now);
            }
            s->handles = handles;
            std::vector<uint8_t> in = s->model->Take();
            if (!in.empty())
                vm.Receive(in.data(), in.size(), now);
            // The first Tick queues what is due now (heartbeats, noise, samples) so it goes out
            // this pass; the second can carry out a link drop deferred until the queue emptied,
            // which TakeOutput has just done.
            vm.Tick(now);
            std::vector<uint8_t> out = vm.TakeOutput(now);
            vm.Tick(now);
            if (!out.empty())
                s->model->send(out);
            Clock::time_point wake = vm.NextWake(now);
            if (wake != Clock::time_point::max()) {
                // Rounded up so the loop never wakes before the time: 2.3 ms ahead becomes 3 ms; a
                // past time becomes 0.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
                timeout = std::min<int>(timeout, ms < 0 ? 0 : int(ms));
            }
        }
        struct pollfd p[2] = {{stop_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        // On EINTR the revents stay zero from the initialiser and the loop simply runs again.
        if (r < 0 && errno != EINTR)
            return;
        // Any event on the stop descriptor, hang-up or error included, ends the loop.
        if (p[0].revents)
            return;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            // Reading resets the eventfd counter so the next poll does not return at once; the
            // value is not needed.
            ssize_t n = read(wake_fd_, &v, sizeof v);
            (void)n;
        }
    }
}

}  // namespace ztmod
