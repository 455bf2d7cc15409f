#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <mutex>

#include "Log.h"

namespace {
constexpr size_t kReportBuffer = 65;
constexpr size_t kCollectedReply = 70;
constexpr uint8_t kSecurityReport = 3;
constexpr size_t kSecurityReportLength = 5;
// A device that never stops sending reports must not keep a read going for ever.
constexpr int kMaxReports = 64;

void sExitHidapi() { hid_exit(); }

// hidapi is one library for the whole process: other code may be using it
// while a loader comes and goes. It is started once and shut down only when
// the process ends, never under another user's feet.
bool sStartHidapi()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        started = hid_init() == 0;
        if (started)
            std::atexit(sExitHidapi);
    });
    return started;
}
}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : m_vid(vendorId), m_pid(productId) {}

HID_SDPLoader::~HID_SDPLoader()
{
    if (m_handle != nullptr) {
        hid_close(m_handle);
        m_handle = nullptr;
    }
}

bool HID_SDPLoader::init()
{
    if (m_handle != nullptr) return true;
    if (!sStartHidapi()) return false;
    m_handle = hid_open(m_vid, m_pid, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_handle));
    return m_handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(std::vector<uint8_t> packet)
{
    if (m_handle == nullptr || packet.empty()) return -1;
    return hid_write(m_handle, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned timeoutMs)
{
    if (m_handle == nullptr) return 0;
    ssize_t total = 0;
    for (int reports = 0; reports < kMaxReports; ++reports) {
        unsigned char buf[kReportBuffer] = {};
        int n = hid_read_timeout(m_handle, buf, sizeof buf, int(timeoutMs));
        if (n <= 0) break;
        total += ssize_t(appendReport(reply, buf, size_t(n) > sizeof buf ? sizeof buf : size_t(n)));
    }
    return total;
}

size_t HID_SDPLoader::appendReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t n)
{
    if (n == 0) return 0;
    size_t keep = n;
    if (report[0] == kSecurityReport && keep > kSecurityReportLength) keep = kSecurityReportLength;
    reply.insert(reply.end(), report, report + keep);
    return keep;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word)
{
    if (reply.size() != kCollectedReply || offset > 15) return false;
    word |= uint32_t(reply[offset + 6]) | uint32_t(reply[offset + 7]) << 8 | uint32_t(reply[offset + 8]) << 16 |
            uint32_t(reply[offset + 9]) << 24;
    return true;
}
