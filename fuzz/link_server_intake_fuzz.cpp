// Feeds arbitrary client frames from up to eight clients through the link
// server's intake, with the worker's replies taken in between: only packet
// frames reach the worker, never the force-route command, a run holds at most
// 128 packets all from one client, replies go to the clients in the order
// their requests were forwarded, and the lists stay within their bounds.
//
// Input: records of a control byte (bits 0-2 the client, bit 6 a flush,
// bit 7 one reply taken first), a length byte and that many frame bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "aServer_intake.h"

namespace {

struct Expect {
    std::deque<std::string> waiting;  // "" for a forgotten client
    std::string current;
};

bool sForward(const aPacket* const* packets, size_t count, void* ref)
{
    Expect* expect = static_cast<Expect*>(ref);
    if (count == 0 || count > aSERVER_MAX_POOLED)
        abort();
    for (size_t i = 0; i < count; i++) {
        if (!aPacket_IsCopyable(packets[i]) || aServerIntake_IsBlacklisted(packets[i]))
            abort();
    }
    expect->waiting.push_back(expect->current);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    aServerIntake* intake = aServerIntake_Create();
    if (!intake)
        return 0;
    Expect expect;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = bytes[at];
        size_t length = bytes[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        if (control & 0x80) {
            uint8_t identity[aSERVER_MAX_IDENTITY];
            size_t identitySize = 0;
            const bool someone = aServerIntake_TakeWaiting(intake, identity, sizeof identity, &identitySize);
            if (someone != !expect.waiting.empty())
                abort();
            if (someone) {
                const std::string got(reinterpret_cast<char*>(identity), identitySize);
                if (got != expect.waiting.front())
                    abort();
                expect.waiting.pop_front();
            }
        }
        if (control & 0x40) {
            aServerIntake_Forget(intake);
            for (std::string& w : expect.waiting)
                w.clear();
        }
        expect.current = std::string("client") + char('0' + (control & 7));
        aServerIntake_TakeFrame(intake, reinterpret_cast<const uint8_t*>(expect.current.data()),
                                expect.current.size(), bytes + at, length, sForward, &expect);
        at += length;
        if (aServerIntake_WaitingCount(intake) != expect.waiting.size() ||
            aServerIntake_WaitingCount(intake) > aSERVER_MAX_WAITING ||
            aServerIntake_PoolCount(intake) > aSERVER_MAX_POOLS ||
            aServerIntake_StreamerCount(intake) > aSERVER_MAX_STREAMERS)
            abort();
    }
    aServerIntake_Destroy(&intake);
    return 0;
}
