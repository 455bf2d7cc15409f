// The boot ROM as a USB HID device (0x1FC9:0x0130) on the virtual USB bus:
// a hidraw node whose reads and writes are the ROM's reports. Output report
// 1 carries a command, report 2 file data; input report 3 the security
// word, report 4 a status or data (64 bytes).
#ifndef ZT_IMX_HID_ROM_H
#define ZT_IMX_HID_ROM_H

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "boot_rom.h"
#include "pty_port.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

class HidRom {
public:
    explicit HidRom(const RomConfig& config);
    ~HidRom();
    HidRom(const HidRom&) = delete;
    HidRom& operator=(const HidRom&) = delete;

    // Describes the device on the testbed and starts answering. Throws
    // std::runtime_error when the testbed refuses it.
    void attach(UMockdevTestbed* tb, const std::string& rootDir);

    // Takes the device off the bus (the ROM's USB side goes away when the
    // loaded image runs).
    void detach(UMockdevTestbed* tb);

    bool jumped();
    uint32_t jump_address();
    std::vector<uint8_t> loaded();

    // umockdev callbacks (worker thread).
    // False when the device is gone.
    bool onWrite(const uint8_t* data, size_t n);
    long onRead(uint8_t* buf, size_t n, int* err);

private:
    void queueReplies(const std::vector<RomReply>& replies);

    std::mutex lock_;
    BootRom rom_;
    std::deque<std::vector<uint8_t>> reports_;
    PtyPort pty_;    // one byte in the pty per waiting report makes the node readable
    int peer_ = -1;  // a second slave descriptor, to take those bytes out
};

#endif
