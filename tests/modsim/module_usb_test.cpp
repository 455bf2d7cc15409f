// Virtual modules on the virtual USB bus, seen through plain libusb (not the
// tool's USB layer): identity in the descriptors, packets over the bulk
// endpoints, and a reboot that unplugs the device and plugs it in again.
#include <libusb-1.0/libusb.h>

#include "discover.h"
#include "module_fixture.h"
#include "module_usb.h"

namespace {

// Runs once during static initialisation, before any test; the comma expression turns the call
// into a bool so that it can initialise a namespace-scope constant.
const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

// The modules of a UsbModuleHost served from a thread of the test.
class UsbModules {
public:
    explicit UsbModules(std::vector<ztmod::ModuleConfig> configs)
    {
        for (const auto& c : configs) {
            // The log callback may be called from the host's thread while the test calls Log,
            // hence the mutex.
            modules_.push_back(std::make_unique<ztmod::VirtualModule>(c, [this](const std::string& line) {
                std::lock_guard<std::mutex> hold(log_lock_);
                log_ += line + "\n";
            }));
            // raw_ holds pointers the host uses without owning them; modules_ keeps them alive
            // until the host member has been destroyed.
            raw_.push_back(modules_.back().get());
        }
        host_ = std::make_unique<ztmod::UsbModuleHost>(raw_);
        std::string error = host_->Start();
        // Throwing before the thread is started leaves no thread that would still need joining.
        if (!error.empty())
            throw std::runtime_error(error);
        // Run serves until the stop pipe's read end becomes readable, which the destructor brings
        // about.
        thread_ = std::thread([this] { host_->Run(stop_.read_fd()); });
    }
    ~UsbModules()
    {
        // Stops the host and waits for it before members are destroyed, so Run never uses a
        // destroyed host or module.
        stop_.Trigger();
        thread_.join();
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> hold(log_lock_);
        return log_;
    }

private:
    std::mutex log_lock_;
    std::string log_;
    std::vector<std::unique_ptr<ztmod::VirtualModule>> modules_;
    std::vector<ztmod::VirtualModule*> raw_;
    std::unique_ptr<ztmod::UsbModuleHost> host_;
    ztmod::StopPipe stop_;
    std::thread thread_;
};

// One module's device opened with libusb.
class Device {
public:
    Device(libusb_context* ctx, const std::string& serial) : ctx_(ctx)
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        // The search stops at the first device that both matches the serial and can have interface
        // 0 claimed.
        for (ssize_t i = 0; i < n && !handle_; ++i) {
            libusb_device_descriptor d{};
            // Devices whose descriptor cannot be read or whose vendor differs are skipped without
            // being opened.
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != aMODULE_VENDOR_ID)
                continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0)
                continue;
            unsigned char text[64] = {};
            // The serial must match exactly in length and content; each opened handle that does
            // not match is closed again.
            int len = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
            if (len > 0 && serial == std::string(reinterpret_cast<char*>(text), size_t(len)) &&
                libusb_claim_interface(h, 0) == 0) {
                handle_ = h;
                product_ = d.idProduct;
            } else {
                libusb_close(h);
            }
        }
        if (list)
            libusb_free_device_list(list, 1);
    }
    ~Device()
    {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
    }
    bool ok() const { return handle_ != nullptr; }
    uint16_t product() const { return product_; }
    int Send(uint8_t address, const Bytes& data)
    {
        // A packet is framed as the address byte, a length byte, then the payload.
        Bytes b{address, uint8_t(data.size())};
        b.insert(b.end(), data.begin(), data.end());
        int done = 0;
        return libusb_bulk_transfer(handle_, 0x01, b.data(), int(b.size()), &done, 500);
    }
    // The next packet, reading in bulk transfers of up to 1024 bytes.
    std::optional<RawPacket> Read(int timeout_ms = 1000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Packets already in the buffer are returned before any new transfer, so several
            // replies delivered by one transfer come out one by one. For example, a buffer of {2,
            // 0, 2, 0} yields two empty packets at address 2.
            if (buffer_.size() >= 2 && buffer_.size() >= size_t(buffer_[1]) + 2) {
                RawPacket p{buffer_[0], Bytes(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1])};
                buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
                return p;
            }
            // The deadline is checked only between transfers of up to 100 ms each, so a call may
            // exceed its timeout by about that much.
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            unsigned char in[1024];
            int got = 0;
            // A 100 ms transfer timeout counts as no data yet; any other error, such as
            // LIBUSB_ERROR_NO_DEVICE after an unplug, ends the read and stays available from
            // last_error.
            last_ = libusb_bulk_transfer(handle_, 0x81, in, sizeof in, &got, 100);
            buffer_.insert(buffer_.end(), in, in + got);
            if (last_ != 0 && last_ != LIBUSB_ERROR_TIMEOUT)
                return std::nullopt;
        }
    }
    int last_error() const { return last_; }

private:
    libusb_context* ctx_;
    libusb_device_handle* handle_ = nullptr;
    uint16_t product_ = 0;
    Bytes buffer_;
    int last_ = 0;
};

class ModuleUsb : public ::testing::Test {
protected:
    // Without the preloaded virtual bus, libusb would see only real hardware.
    void SetUp() override { ASSERT_TRUE(ztsim::UsbBus::preloadActive()); }
    void TearDown() override
    {
        if (ctx_)
            libusb_exit(ctx_);
    }
    libusb_context* Context()
    {
        // The context is created on first use and freed in TearDown, after the test body has
        // destroyed its devices.
        if (!ctx_)
            libusb_init(&ctx_);
        return ctx_;
    }
    // Waits until the device can be opened again.
    std::unique_ptr<Device> Find(const std::string& serial, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        // do-while makes at least one attempt even with a limit that has already run out; each
        // attempt enumerates anew, because a replugged module is a new device.
        do {
            auto d = std::make_unique<Device>(Context(), serial);
            if (d->ok())
                return d;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return nullptr;
    }
    libusb_context* ctx_ = nullptr;
};

ztmod::ModuleConfig ModuleWith(uint32_t serial, uint8_t model)
{
    ztmod::ModuleConfig c = QuietConfig();
    c.identity.serial = serial;
    c.identity.model = model;
    return c;
}

TEST_F(ModuleUsb, EachModuleIsADeviceOfTheFamilyAnsweringOnItsEndpoints)
{
    UsbModules modules({ModuleWith(0x40F5849A, 13), ModuleWith(0x00001234, 20)});
    struct Case {
        const char* serial;
        uint16_t product;
        Bytes reply;
    } cases[] = {
        {"40F5849A", 13, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        {"00001234", 20, {0x03, 0x09, 0x00, 0x00, 0x00, 0x12, 0x34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::unique_ptr<Device> d = Find(c.serial, 3000ms);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->product(), c.product);
        // All six requests go out before anything is read, so the replies queue up and Read has to
        // split them.
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(d->Send(0xAD, {}), 0);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(d->Read(), (RawPacket{0x02, {}}));
        ASSERT_EQ(d->Send(0x02, {0x03, 0x49, 0x20}), 0);
        EXPECT_EQ(d->Read(), (RawPacket{0x02, c.reply}));
    }
}

TEST_F(ModuleUsb, ARebootUnplugsTheDeviceAndPlugsItInAgainWithTheNewVersion)
{
    ztmod::ModuleConfig c = ModuleWith(0x40F5849A, 13);
    c.behaviour.reboot_down_ms = 400;
    c.behaviour.next_version = ztmod::PackVersion(1, 10, 2);
    c.behaviour.next_build = 1204;
    UsbModules modules({c});
    std::unique_ptr<Device> d = Find("40F5849A", 3000ms);
    ASSERT_TRUE(d);
    // A firmware piece written through the loader, then the reboot.
    for (const Bytes& req : {Bytes{0x5F, 0x00}, Bytes{0x5F, 0x02}, Prepare(0, 0)}) {
        ASSERT_EQ(d->Send(0x02, req), 0);
        ASSERT_TRUE(d->Read().has_value());
    }
    ASSERT_EQ(d->Send(0x02, {0x5F, 0x01, 1, 2, 3}), 0);
    EXPECT_EQ(d->Read(), (RawPacket{0x02, {0x5F, 0x01, 3}}));
    ASSERT_EQ(d->Send(0x02, Write(3)), 0);
    EXPECT_EQ(d->Read(), (RawPacket{0x02, {0x5F, 0x07, 0x00}}));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(d->Send(0x02, {0x5F, 0x06}), 0);
    // After the reboot request no reply arrives; the read ends on the unplug instead of a timeout.
    EXPECT_FALSE(d->Read(1500).has_value());
    EXPECT_EQ(d->last_error(), LIBUSB_ERROR_NO_DEVICE);
    // The old handle is released before searching, so the old device is not held open.
    d.reset();
    std::unique_ptr<Device> back = Find("40F5849A", 5000ms);
    ASSERT_TRUE(back) << modules.Log();
    // 350 ms leaves a 50 ms margin below the 400 ms reboot_down_ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    ASSERT_EQ(back->Send(0x02, {0x03, 0x47, 0x20}), 0);
    EXPECT_EQ(back->Read(), (RawPacket{0x02, {0x03, 0x07, 0x00, 0x1A, 0x00, 0x00, 0x02}}));
    ASSERT_EQ(back->Send(0x02, {0x49, 0xFF}), 0);
    EXPECT_EQ(back->Read(), (RawPacket{0x02, Cat({0x49, 0xFF}, Be32(1204))}));
}

TEST_F(ModuleUsb, ALoaderThatPresentsItsOwnSerialNumberIsAnotherDeviceUntilTheReboot)
{
    ztmod::ModuleConfig c = ModuleWith(0x40F5849A, 13);
    c.behaviour.loader_start = ztmod::LoaderStart::kDrop;
    c.behaviour.loader_serial = 0xBDEAAACA;
    c.behaviour.loader_down_ms = 200;
    c.behaviour.reboot_down_ms = 200;
    UsbModules modules({c});
    std::unique_ptr<Device> d = Find("40F5849A", 3000ms);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Send(0x02, {0x5F, 0x00}), 0);
    ASSERT_TRUE(d->Read().has_value());
    ASSERT_EQ(d->Send(0x02, {0x5F, 0x02}), 0);
    // kDrop answers the start request before the module drops off the bus.
    EXPECT_EQ(d->Read(), (RawPacket{0x02, {0x5F, 0x02}}));
    d.reset();
    // While the loader runs, the module is found under loader_serial, and its identity reply
    // carries that serial.
    std::unique_ptr<Device> loader = Find("BDEAAACA", 3000ms);
    ASSERT_TRUE(loader) << modules.Log();
    ASSERT_EQ(loader->Send(0x02, {0x03, 0x49, 0x20}), 0);
    EXPECT_EQ(loader->Read(), (RawPacket{0x02, {0x03, 0x09, 0x00, 0xBD, 0xEA, 0xAA, 0xCA}}));
    ASSERT_EQ(loader->Send(0x02, {0x5F, 0x06}), 0);
    loader.reset();
    // After the loader's reboot request the module is back under its own serial.
    std::unique_ptr<Device> back = Find("40F5849A", 3000ms);
    ASSERT_TRUE(back) << modules.Log();
    ASSERT_EQ(back->Send(0x02, {0x03, 0x49, 0x20}), 0);
    EXPECT_EQ(back->Read(), (RawPacket{0x02, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}}));
}

TEST_F(ModuleUsb, WhatAClosedHostLeftUnreadIsNotHandedToTheNext)
{
    UsbModules modules({ModuleWith(0x40F5849A, 13)});
    {
        std::unique_ptr<Device> d = Find("40F5849A", 3000ms);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->Send(0x02, {0x03, 0x49, 0x20}), 0);
        // The reply to the identity request is left unread when the device is closed.
        std::this_thread::sleep_for(100ms);  // the answer waits, unread
    }
    std::this_thread::sleep_for(400ms);
    std::unique_ptr<Device> d = Find("40F5849A", 3000ms);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Send(0x02, {0x03, 0x48, 0x20}), 0);
    // The first reply on the new session must answer the new request, not the one left unread by
    // the earlier host.
    EXPECT_EQ(d->Read(), (RawPacket{0x02, {0x03, 0x08, 0x00, 13}}));
}

}  // namespace
