// The listings and one-line results of the commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CLI_Listings.h"
#include "aError.h"
#include "cli_capture.h"

namespace {

TEST(Listings, VersionAndNotice)
{
    CapturedDisplay capture;
    _display_app_version(capture.display());
    _display_copyright(capture.display());
    // Both lines are fixed text on the information stream; nothing goes to errors.
    EXPECT_EQ(capture.Out(), "Updater (Version: 2.11.3 Jun  6 2025)\n"
                             "Copyright (c) 2025 Halvorn. All rights reserved.\n");
    EXPECT_EQ(capture.Err(), "");
}

TEST(Listings, Fingerprint)
{
    CapturedDisplay capture;
    Fingerprint fp;
    fp.word[0] = 0x1;
    fp.word[1] = 0xABCDEF01;
    fp.word[2] = 0;
    fp.word[3] = 0xFFFFFFFF;
    _display_fingerprint(capture.display(), fp);
    // Each word is printed as eight uppercase hex digits with leading zeros, separated by spaces
    // inside brackets.
    EXPECT_EQ(capture.Out(), "[ 00000001 ABCDEF01 00000000 FFFFFFFF ]\n");
}

TEST(Listings, TokenIsPrintedWholeOnOneLine)
{
    CapturedDisplay capture;
    // The token is 3602 characters, well over the 2047-character cut that message() applies, yet
    // it must come out whole.
    std::string token = std::string(1500, 'h') + "." + std::string(1500, 'p') + "." + std::string(600, 's');
    _display_jwt(capture.display(), token);
    _display_jwt(capture.display(), ""); // a failed request shows an empty line
    EXPECT_EQ(capture.Out(), token + "\n\n");

    CapturedDisplay muted;
    // Muting suppresses the token as well, so a muted run prints nothing for it.
    muted.display().mute_messages(true);
    _display_jwt(muted.display(), "a.b.c");
    EXPECT_EQ(muted.Out(), "");
}

TEST(Listings, EmptyBuildList)
{
    CapturedDisplay capture;
    _display_builds(capture.display(), {}, 0x40F5849A);
    // The device serial is shown as eight uppercase hex digits even when the map is empty.
    EXPECT_EQ(capture.Out(), "No builds found for device [40F5849A]\n");
}

TEST(Listings, BuildListNewestVersionFirst)
{
    CapturedDisplay capture;
    // The map iterates by build text ("299", "300", "301"), but the listing orders by version with
    // numeric components: 1.10.0 sorts above 1.2.0, where a plain text comparison would put it
    // below.
    std::map<std::string, std::string> builds{{"300", "1.2.0"}, {"299", "1.10.0"}, {"301", "2.0.1"}};
    _display_builds(capture.display(), builds, 0x40F5849A);
    EXPECT_EQ(capture.Out(), "Build List for device [40F5849A]:\n"
                             "\n"
                             "Build          \tVersion        \n"
                             "301            \t2.0.1          \n"
                             "299            \t1.10.0         \n"
                             "300            \t1.2.0          \n");
}

TEST(Listings, BuildListColumnsAreCutTo15Characters)
{
    CapturedDisplay capture;
    // Both columns are padded or cut to 15 characters and joined by a tab: the 20-digit build
    // keeps its first 15 digits and the version its first 15 characters.
    _display_builds(capture.display(), {{"12345678901234567890", "1.2.3-with-a-long-suffix"}}, 1);
    EXPECT_EQ(capture.Out(), "Build List for device [00000001]:\n\n"
                             "Build          \tVersion        \n"
                             "123456789012345\t1.2.3-with-a-lo\n");
}

// Firmware 1.2.3 build 1234 on module 2, router 0, which every USB row below expects.
DeviceInfo UsbDevice(uint32_t serial, uint32_t model, const char* name)
{
    DeviceInfo d;
    d.spec.type = USB;
    d.spec.serial_number = serial;
    d.spec.module_address = 2;
    d.spec.router_address = 0;
    d.spec.model = model;
    d.major = 1;
    d.minor = 2;
    d.patch = 3;
    d.build = 1234;
    d.device_name = name;
    return d;
}

DeviceInfo TcpDevice(uint32_t serial, const char* address, const char* name)
{
    // Starts from the USB record and overrides only the link fields and firmware; the build
    // 4000000000 fits in 32 bits and fills the whole ten-character build column.
    DeviceInfo d = UsbDevice(serial, 4, name);
    d.spec.type = TCPIP;
    d.spec.module_address = 0x0A;
    d.spec.router_address = 0xFE;
    // inet_pton stores the address in network byte order, the form the listing turns back into
    // dotted text.
    inet_pton(AF_INET, address, &d.spec.ip_address);
    d.major = 12;
    d.minor = 0;
    d.patch = 117;
    d.build = 4000000000u;
    return d;
}

// The address heading is used for any non-USB listing, including an unknown link type; an empty
// list prints no heading at all.
const char kUsbHeading[] =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
const char kIpHeading[] =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";

TEST(Listings, EmptyDeviceList)
{
    CapturedDisplay capture;
    _display_device_list(capture.display(), {}, USB);
    // Link type 0 has no name of its own and is listed as Unknown.
    _display_device_list(capture.display(), {}, static_cast<linkType>(0));
    EXPECT_EQ(capture.Out(), "Discovered Devices: (USB)\n    No devices found.\n"
                             "Discovered Devices: (Unknown)\n    No devices found.\n");
}

TEST(Listings, UsbDeviceList)
{
    CapturedDisplay capture;
    DeviceInfo busy = UsbDevice(0x0000ABCD, 16, "");
    // An error replaces everything after the serial with the error text; for a USB entry code 25
    // reads as someone else being connected.
    busy.error = 25;
    // Model 200 has no name and is shown as "Unknown"; an empty device name leaves the row ending
    // in spaces.
    std::vector<DeviceInfo> devices{UsbDevice(0x40F5849A, 16, "bench rig"), busy, UsbDevice(0x2181F0EE, 200, "")};
    _display_device_list(capture.display(), devices, USB);
    EXPECT_EQ(capture.Out(), std::string("Discovered Devices: (USB)\n") + kUsbHeading +
                                 "    40F5849A  02       00      ZT-DIO-16      1.2.3 (      1234)         bench rig\n"
                                 "    0000ABCD  [Error (25): Is someone else connected to this device?]\n"
                                 "    2181F0EE  02       00      Unknown        1.2.3 (      1234)         \n");
}

TEST(Listings, TcpDeviceThatCouldNotBeReachedSaysSo)
{
    // Not a row of zeros that looks like a module with an old firmware.
    CapturedDisplay capture;
    DeviceInfo unreachable = TcpDevice(0xD272031D, "192.168.1.20", "");
    // The same code 25 on a TCPIP entry reads as an unreachable device, and the row still ends
    // with the address in brackets.
    unreachable.error = aErrConnection;
    unreachable.major = unreachable.minor = 0;
    unreachable.patch = unreachable.build = 0;
    DeviceInfo reached = TcpDevice(0x40F5849A, "192.168.1.21", "router");
    _display_device_list(capture.display(), {unreachable, reached}, TCPIP);
    EXPECT_EQ(capture.Out(),
              std::string("Discovered Devices: (TCPIP)\n") + kIpHeading +
                  "    D272031D  [Error (25): Could not reach the device: Connection error]  [192.168.1.20]\n"
                  "    40F5849A  0A       FE      ZT-RTR-04     12.0.117 (4000000000)        [192.168.1.21]     router\n");
}

TEST(Listings, DeviceNamesCannotActOnTheTerminal)
{
    // Window title, screen clearing, a forged row: every control byte shown escaped.
    struct Case {
        linkType type;
        const char* name;
        const char* shown;
    } cases[] = {
        {USB, "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {USB, "a\x1b[2Jb", "a\\x1B[2Jb"},
        {TCPIP, "x\n    DEADBEEF  02", "x\\x0A    DEADBEEF  02"},
        {TCPIP, "del\x7f\r", "del\\x7F\\x0D"},
    };
    // Each name is checked three ways: the row ends with the escaped text, the output keeps
    // exactly three lines (title, heading, row) so an embedded newline cannot add a row, and no
    // escape byte survives.
    for (const Case& c : cases) {
        CapturedDisplay capture;
        DeviceInfo d = c.type == USB ? UsbDevice(0x40F5849A, 16, c.name) : TcpDevice(0x40F5849A, "10.0.0.1", c.name);
        _display_device_list(capture.display(), {d}, c.type);
        std::string out = capture.Out();
        ASSERT_GE(out.size(), strlen(c.shown) + 1);
        EXPECT_EQ(out.substr(out.size() - strlen(c.shown) - 1), std::string(c.shown) + "\n") << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
}

TEST(Listings, EachLineFollowsTheEntrysOwnLinkType)
{
    // A router listing without "-t": unknown link type, address column heading,
    // and entries laid out by their own type.
    CapturedDisplay capture;
    DeviceInfo usb = UsbDevice(0x2181F0EE, 14, "probe");
    DeviceInfo tcp = TcpDevice(0x40F5849A, "255.255.255.255", "");
    // With an unknown list type, each row takes its layout from the entry: the USB row has no
    // address column, the TCPIP row has one, under the address heading.
    _display_device_list(capture.display(), {usb, tcp}, static_cast<linkType>(0));
    EXPECT_EQ(capture.Out(),
              std::string("Discovered Devices: (Unknown)\n") + kIpHeading +
                  "    2181F0EE  02       00      ZT-ANA-14      1.2.3 (      1234)         probe\n"
                  "    40F5849A  0A       FE      ZT-RTR-04     12.0.117 (4000000000)        [255.255.255.255]  \n");
}

TEST(Listings, OtherLinkTypesAreUnknown)
{
    CapturedDisplay capture;
    // SERIAL, like any type other than USB and TCPIP, is listed as Unknown.
    _display_device_list(capture.display(), {}, SERIAL);
    EXPECT_EQ(capture.Out(), "Discovered Devices: (Unknown)\n    No devices found.\n");
}

} // namespace
