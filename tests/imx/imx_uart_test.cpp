// imx_uart (imx-usb-loader), an independent serial download host, run as a
// black box against the boot-ROM stand-in on a pseudo-terminal: it must be
// able to associate, load an image, read it back to verify it, and jump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "bird_store_fixtures.h"
#include "child_process.h"
#include "imx_rom_process.h"
#include "platform_scratch.h"

namespace {

bool HaveImxUart() { return access("/usr/bin/imx_uart", X_OK) == 0; }

void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// An image for RAM at 0x20000000 with its vector table at 0x20000400.
std::vector<uint8_t> IvtImage(size_t size)
{
    std::vector<uint8_t> img = TestImage(size);
    const uint8_t header[4] = {0xD1, 0x00, 0x20, 0x41};
    std::copy(header, header + 4, img.begin() + 0x400);
    PutLE32(img, 0x404, 0x20001000);  // entry
    PutLE32(img, 0x408, 0);
    PutLE32(img, 0x40C, 0);           // no DCD
    PutLE32(img, 0x410, 0x20000420);  // boot data
    PutLE32(img, 0x414, 0x20000400);  // self
    PutLE32(img, 0x418, 0);
    PutLE32(img, 0x41C, 0);
    PutLE32(img, 0x420, 0x20000000);  // boot data: start
    PutLE32(img, 0x424, uint32_t(size));
    PutLE32(img, 0x428, 0);
    return img;
}

struct UartRun {
    std::string out;
    std::vector<std::string> rom_log;
};

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs imx_uart on the stand-in until its output holds `until` and (unless
// empty) the stand-in's log holds `rom_line`, then stops it: after a
// successful jump it would wait for the started image. It is stopped at the
// latest after `seconds`.
UartRun RunImxUart(const std::vector<std::string>& rom_options, const std::vector<std::string>& uart_options,
                   const std::string& until, const std::string& rom_line, int seconds)
{
    UartRun run;
    ImxRomProcess rom;
    std::string error;
    EXPECT_TRUE(rom.start(rom_options, &error)) << error;
    if (rom.port().empty()) return run;

    ScratchDir scratch;
    const std::string conf = scratch.write("rt1050.conf", "imxrt1050\nhid,1024,0x20000000,0x20000000,512K\n");
    const std::string image = scratch / "image.bin";
    WriteBytes(image, IvtImage(0x2000));

    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ChildCommand c;
    c.argv = {"stdbuf", "-oL", "imx_uart", "-n"};
    c.argv.insert(c.argv.end(), uart_options.begin(), uart_options.end());
    c.argv.insert(c.argv.end(), {rom.port(), conf, image});
    c.search_path = true;
    c.out = ChildStream::Fd(fds[1]);
    c.err = ChildStream::File("/dev/null");
    pid_t pid = ChildProcess_Start(c, &error);
    EXPECT_GT(pid, 0) << error;
    if (pid > 0) {
        const ChildClock::time_point deadline = ChildClock::now() + std::chrono::seconds(seconds);
        while (run.out.find(until) == std::string::npos || (!rom_line.empty() && !Has(rom.log(), rom_line))) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now());
            if (left.count() <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, int(std::min<long long>(left.count(), 20)));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // imx_uart has ended
            run.out.append(buffer, size_t(n));
        }
        ChildProcess_Stop(pid, std::chrono::seconds(5));
        // Whatever it wrote before it ended.
        for (std::string more;
             !(more = ChildProcess_ReadLine(fds[0], ChildClock::now() + std::chrono::seconds(1))).empty();)
            run.out += more;
    }
    close(fds[0]);
    run.rom_log = rom.log();
    return run;
}

TEST(ImxUart, LoadsVerifiesAndJumpsThroughTheStandIn)
{
    if (!HaveImxUart()) GTEST_SKIP() << "imx_uart not installed (scripts/setup installs imx-usb-loader)";
    UartRun run = RunImxUart({}, {"-v"}, "jumping to 0x20000400\n", "jump 20000400", 3);
    EXPECT_NE(run.out.find("HAB security state: development mode (0x56787856)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("succeeded (security 0x56787856, status 0x88888888)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Verify success"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("jumping to 0x20000400"), std::string::npos) << run.out;
    EXPECT_TRUE(Has(run.rom_log, "file 20000000 8192 bytes"));
    EXPECT_TRUE(Has(run.rom_log, "jump 20000400"));
}

TEST(ImxUart, SeesTheStandInsFaults)
{
    if (!HaveImxUart()) GTEST_SKIP() << "imx_uart not installed (scripts/setup installs imx-usb-loader)";
    struct Case {
        const char* option;
        const char* expect;  // in imx_uart's output
    } cases[] = {
        // imx_uart shows the word's bytes 78 56 34 12 in their line order.
        {"--bad-completion", "failed (security 0x56787856, status 0x78563412)"},
        // A word after the jump is what a failed jump looks like to the host.
        {"--jump-word=F0F0F0F0", "failed (security 0x56787856, status 0xf0f0f0f0)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options;
        std::string o = c.option;
        size_t eq = o.find('=');
        options.push_back(o.substr(0, eq));
        if (eq != std::string::npos) options.push_back(o.substr(eq + 1));
        UartRun run = RunImxUart(options, {}, c.expect, "", 3);
        EXPECT_NE(run.out.find(c.expect), std::string::npos) << c.option << "\n" << run.out;
    }
}

}  // namespace
