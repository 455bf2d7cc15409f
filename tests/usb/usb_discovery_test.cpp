// Link specifiers and USB enumeration against the virtual USB bus.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "discover.h"
#include "usb_test_bus.h"

using usbtest::BusTest;
using usbtest::moduleConfig;

namespace {

// Collects every link specifier the enumeration callback receives, and carries two settings that
// control whether enumeration continues and which modules are counted.
struct Seen {
    std::vector<linkSpec> specs;
    // A negative value never stops. With 1, the callback asks to stop as soon as the first
    // specifier has been stored.
    int stopAfter = -1;   // stop when this many were seen
    // When set, only the 1st, 3rd, 5th… specifiers seen are counted. With four modules that gives
    // a count of two, even though all four reach the callback.
    bool countOdd = false;  // count only every other module
};

// Enumeration callback. It copies the specifier into the Seen passed as context and sets *count to
// tell the enumeration whether this module adds to its returned total. Returning false stops the
// enumeration. The expectation checks that the enumeration hands in a cleared count flag for every
// module.
bool collect(const linkSpec* spec, bool* count, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    EXPECT_FALSE(*count) << "count starts false for every module";
    seen->specs.push_back(*spec);
    *count = !seen->countOdd || seen->specs.size() % 2 == 1;
    // Continues while fewer than stopAfter specifiers are stored. With stopAfter 1, the first call
    // leaves size 1, and 1 < 1 is false, so it stops.
    return seen->stopAfter < 0 || static_cast<int>(seen->specs.size()) < seen->stopAfter;
}

// Each test gets a fresh virtual bus from BusTest and a fresh libusb context after TearDown.
class DiscoveryTest : public BusTest {};

// A created record holds only its type. A copy is a separate allocation with the same bytes.
// Destroy clears the caller's pointer and answers aErrParam for a null pointer or a null
// reference.
TEST(LinkSpec, CreateCopyDestroy) {
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, TCPIP);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
    // Starting at byte 4 means the type takes the first four bytes and everything after it starts
    // zeroed.
    for (size_t i = 4; i < sizeof(linkSpec); ++i) EXPECT_EQ(bytes[i], 0) << i;
    spec->serial_number = 0x40F5849A;
    spec->ip_address = 0x0100007F;
    spec->ip_port = 8016;
    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, spec);
    EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
    // Little-endian fixed layout, as exchanged between processes.
    EXPECT_EQ(bytes[4], 0x9A);
    // The serial number occupies bytes 4 to 7 with its low byte first: 0x9A at offset 4 and 0x40
    // at offset 7.
    EXPECT_EQ(bytes[7], 0x40);
    // The IP address starts at offset 24, again with its low byte first.
    EXPECT_EQ(bytes[24], 0x7F);
    EXPECT_EQ(bytes[27], 0x01);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    // The first destroy set spec to nullptr, so a second destroy through the same pointer is
    // rejected.
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
}

// A device is reported only if it has the module vendor id, a product id with bit 15 clear, and a
// readable serial of exactly eight hex digits. Its model is the low byte of the product id: 0x0013
// gives 0x13, 0x7FFF gives 0xFF, 0x0102 gives 0x02.
TEST_F(DiscoveryTest, OnlyFamilyDevicesWithEightHexDigitSerialsAreReported) {
    struct Dev {
        const char* serial;
        uint16_t vendor, product;
        bool unreadable;
    };
    const std::vector<Dev> devices = {
        {"40F5849A", aMODULE_VENDOR_ID, 0x0013, false},  // reported
        {"1234567", aMODULE_VENDOR_ID, 0x0013, false},   // 7 characters
        {"123456789", aMODULE_VENDOR_ID, 0x0013, false}, // 9 characters
        {"11111111", aMODULE_VENDOR_ID, 0x8001, false},  // product id bit 15
        {"22222222", aMODULE_VENDOR_ID, 0x7FFF, false},  // reported, model 0xFF
        {"33333333", 0x1234, 0x0013, false},             // other vendor
        {"12G45678", aMODULE_VENDOR_ID, 0x0013, false},  // not hexadecimal
        {"44444444", aMODULE_VENDOR_ID, 0x0013, true},   // string cannot be read
        {"0000abcd", aMODULE_VENDOR_ID, 0x0102, false},  // lower case reads as hex too
    };
    std::vector<int> ids;
    for (const auto& d : devices) {
        auto c = moduleConfig(d.serial, d.product);
        c.vendorId = d.vendor;
        ids.push_back(plugEcho(c));
        // Faults are set after plugging, on the bus record of that device.
        bus->faults(ids.back()).serialUnreadable = d.unreadable;
    }
    Seen seen;
    // The return value is the number of counted modules. Because countOdd is false, collect counts
    // every module it sees.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 3);
    ASSERT_EQ(seen.specs.size(), 3u);
    std::map<uint32_t, uint32_t> models;
    for (const auto& s : seen.specs) {
        EXPECT_EQ(s.type, USB);
        EXPECT_EQ(s.usb_serial_number, s.serial_number);
        EXPECT_EQ(s.module_address, 0u);
        EXPECT_EQ(s.router_address, 0u);
        EXPECT_EQ(s.router_serial_number, 0u);
        models[s.serial_number] = s.model;
    }
    // The serial is parsed as hex whatever its case, so "0000abcd" becomes 0xABCD.
    EXPECT_EQ(models, (std::map<uint32_t, uint32_t>{{0x40F5849A, 0x13}, {0x22222222, 0xFF}, {0xABCD, 0x02}}));
    // Devices of another vendor or product range are never opened.
    EXPECT_EQ(bus->stats(ids[3]).opens, 0);
    // Index 3 is the product id with bit 15 set; index 5 is the other vendor. Neither is opened,
    // so filtering happens on descriptor ids before any open.
    EXPECT_EQ(bus->stats(ids[5]).opens, 0);
    // Polls, because each device's handle may be counted as open for a short time after
    // enumeration returns.
    for (int id : ids) EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; })) << id;
}

// Checks how the callback's stop result and count flag shape the result of enumeration.
TEST_F(DiscoveryTest, TheCallbackCountsAndStops) {
    std::vector<int> ids;
    for (const char* s : {"00000001", "00000002", "00000003", "00000004"}) ids.push_back(plugEcho(moduleConfig(s)));
    {
        Seen seen;
        seen.stopAfter = 1;
        EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
        EXPECT_EQ(seen.specs.size(), 1u);
        int opened = 0;
        for (int id : ids) opened += bus->stats(id).opens;
        // Only one device was opened in total, so enumeration stops before opening the next
        // candidate.
        EXPECT_EQ(opened, 1) << "no device is opened after the callback said stop";
    }
    {
        Seen seen;
        seen.countOdd = true;
        // With countOdd set, the 1st and 3rd of the four modules are counted, giving 2, while all
        // four still reach the callback.
        EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 2);
        EXPECT_EQ(seen.specs.size(), 4u);
    }
    Seen seen;
    // A non-USB link type, type zero and a null callback each return 0 without calling collect,
    // which leaves seen empty.
    EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, collect, &seen, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(0), collect, &seen, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, &seen, 0), 0);
    EXPECT_TRUE(seen.specs.empty());
}

// Looks a module up by its numeric serial and checks that the first-module search skips a serial
// of zero.
TEST_F(DiscoveryTest, FindModuleAndFindFirstModule) {
    plugEcho(moduleConfig("00000000", 0x0011));
    plugEcho(moduleConfig("40F5849A", 0x0013));
    plugEcho(moduleConfig("0BADCAFE", 0x0021));
    linkSpec* spec = aDiscovery_FindModule(USB, 0x0BADCAFE, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->serial_number, 0x0BADCAFEu);
    EXPECT_EQ(spec->usb_serial_number, 0x0BADCAFEu);
    EXPECT_EQ(spec->model, 0x21u);
    // The caller owns the returned record and must destroy it.
    aLinkSpec_Destroy(&spec);
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x12345678, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindModule(SERIAL, 0x40F5849A, 0), nullptr);
    spec = aDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(spec, nullptr);
    // The device with serial "00000000" was plugged first. It parses to 0 and is skipped, so some
    // other module is returned.
    EXPECT_NE(spec->serial_number, 0u) << "a module without a serial number is passed over";
    aLinkSpec_Destroy(&spec);
}

TEST_F(DiscoveryTest, DevicesPluggedAndUnpluggedWhileRunningAreSeen) {
    // Creating the shared libusb context before the device exists checks that a context made
    // earlier still sees later arrivals.
    Zentrel_libusb_init();  // the context exists before the device does
    EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);
    int id = plugEcho(moduleConfig("0000F00D"));
    linkSpec* spec = nullptr;
    // The assignment inside the lambda leaves spec holding the record found on the successful
    // poll.
    EXPECT_TRUE(eventually([&] { return (spec = aDiscovery_FindModule(USB, 0xF00D, 0)) != nullptr; }))
        << "a device plugged in later is found";
    aLinkSpec_Destroy(&spec);
    bus->unplug(id);
    EXPECT_TRUE(eventually([&] {
        // Each poll that still finds the device destroys its record so the loop leaks nothing.
        linkSpec* s = aDiscovery_FindModule(USB, 0xF00D, 0);
        bool gone = s == nullptr;
        if (s) aLinkSpec_Destroy(&s);
        return gone;
    })) << "an unplugged device goes away";
    bus->replug(id);
    EXPECT_TRUE(eventually([&] { return (spec = aDiscovery_FindModule(USB, 0xF00D, 0)) != nullptr; }))
        << "and comes back when plugged in again";
    aLinkSpec_Destroy(&spec);
}

// After a's port is taken by b, replugging a must land on a different device node, and both must
// still enumerate.
TEST_F(DiscoveryTest, AReplugFindsAFreePortWhenItsOwnWasTaken) {
    int a = plugEcho(moduleConfig("0000000A"));
    ASSERT_TRUE(bus->unplug(a));
    int b = plugEcho(moduleConfig("0000000B"));  // takes the free port
    ASSERT_TRUE(bus->replug(a));
    EXPECT_NE(bus->devnode(a), bus->devnode(b));
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 2);
}

}  // namespace
