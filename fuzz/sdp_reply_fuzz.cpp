// Replies of an i.MX boot ROM, as arbitrary bytes: collected into HID reports
// and serial byte runs, parsed for their reply word, and fed through the
// client's liveness check, image transfer and fingerprint read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

// Hands out the fuzz input as the device's answers: each read takes a length
// byte and that many bytes (as HID reports or a serial run).
class ReplayTransport : public SDPLoader_Interface {
public:
    ReplayTransport(const uint8_t* data, size_t size, bool hid) : p_(data), end_(data + size), hid_(hid) {}
    bool init() override { return true; }
    ssize_t writeData(std::vector<uint8_t> packet) override { return ssize_t(packet.size()); }
    ssize_t readData(std::vector<uint8_t>& reply, unsigned) override
    {
        ssize_t total = 0;
        while (p_ < end_) {
            size_t n = *p_++;
            if (n == 0) break;
            if (n > size_t(end_ - p_)) n = size_t(end_ - p_);
            if (hid_) {
                total += ssize_t(HID_SDPLoader::appendReport(reply, p_, n > 65 ? 65 : n));
            } else {
                reply.insert(reply.end(), p_, p_ + n);
                total += ssize_t(n);
            }
            p_ += n;
            if (!hid_) break;
        }
        return total;
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word) override
    {
        return hid_ ? hid_parser_.getDataFromBuffer(reply, offset, word)
                    : serial_parser_.getDataFromBuffer(reply, offset, word);
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool hid_;
    HID_SDPLoader hid_parser_{0, 0};
    Serial_SDPLoader serial_parser_{nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool hid = data[0] & 1;
    const size_t image = size_t(data[1]) * 40;
    data += 2;
    size -= 2;

    // The parsers alone, at every offset.
    std::vector<uint8_t> reply(data, data + (size > 200 ? 200 : size));
    HID_SDPLoader hidParser(0, 0);
    Serial_SDPLoader serialParser(nullptr);
    for (unsigned offset = 0; offset < 20; ++offset) {
        uint32_t word = 0;
        hidParser.getDataFromBuffer(reply, offset, word);
        serialParser.getDataFromBuffer(reply, offset, word);
    }

    // The protocol on top of them.
    SDPLoader loader;
    loader.setLoader(new ReplayTransport(data, size, hid));
    loader.init();
    loader.writeLoader(std::vector<uint8_t>(image, 0xA5), 0x20000000);
    uint64_t id = 0;
    loader.getFingerprint(id);
    loader.startLoader(0x20000400);
    return 0;
}
