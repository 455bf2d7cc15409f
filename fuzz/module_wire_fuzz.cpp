// libFuzzer target: the module stand-in's reading of what a host sends.
// Input: a fault directive, a NUL byte, then the bytes of a host link. A
// router module with two devices takes the bytes in slices with the clock
// moving on; everything it answers must be well-formed packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "virtual_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    std::string directive(reinterpret_cast<const char*>(data), nul ? size_t(nul - data) : size);
    size_t start = nul ? size_t(nul - data) + 1 : size;

    ztmod::ModuleConfig c;
    c.behaviour.heartbeat_ms = 100;
    c.behaviour.block_size = 64;
    for (uint8_t a : {uint8_t(6), uint8_t(8)}) {
        ztmod::DeviceConfig d;
        d.identity.address = a;
        c.devices.push_back(d);
    }
    ztmod::FaultDirective parsed;
    bool garbage = false;
    if (ztmod::ParseFault(directive, parsed).empty()) {
        garbage = parsed.kind == ztmod::FaultKind::kGarbage || parsed.kind == ztmod::FaultKind::kGarbageEvery;
        if (parsed.target < 0 || parsed.target == 6 || parsed.target == 8)
            c.faults.push_back(directive);
    }
    if (!ztmod::CheckConfig(c).empty())
        abort();
    ztmod::VirtualModule vm(c);
    ztmod::Clock::time_point now{};
    vm.HostConnected(now);
    ztmod::WireParser out_parser;
    size_t at = start;
    while (at < size) {
        // The byte before each slice says how long it is and how much time passes.
        uint8_t step = data[at++];
        size_t n = std::min<size_t>(size - at, size_t(step & 0x3F) + 1);
        vm.Receive(data + at, n, now);
        at += n;
        now += std::chrono::milliseconds((step >> 6) * 150);
        vm.Tick(now);
        std::vector<uint8_t> out = vm.TakeOutput(now);
        if (!garbage) {
            std::vector<ztmod::Packet> packets;
            if (out_parser.Feed(out.data(), out.size(), packets) != 0)
                abort();  // a malformed answer
            for (const auto& p : packets)
                if (p.address == 0 || (p.address & 1))
                    abort();
        }
        if (!vm.LinkWanted(now))
            now += std::chrono::milliseconds(2000);
    }
    return 0;
}
