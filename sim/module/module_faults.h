// Faults a virtual module can be told to commit, as directives:
//
//   [ADDR/]KIND[:REQUEST][@N][=VALUE]
//
//   no-reply:REQ        say nothing to the request
//   stall:REQ=MS        answer MS milliseconds late
//   garbage:REQ[=K]     send K (default 3) bytes of line noise before the answer
//   stray:REQ=HEX       after the answer, one more packet with the data bytes
//                       HEX (1 to 28 bytes, e.g. 5F0700: a stale write status)
//   disconnect:REQ[=MS] drop the link instead of answering, for MS (default:
//                       the module's fault down time; "forever" never comes back)
//   wrong-sum           the upgrade sum reply is one off
//   short-data          a data reply accepts one byte less (the chunk is discarded)
//   refuse-prepare      a prepare is refused (status 1)
//   fail-write          a write fails (status 1); nothing of the piece is written
//   keep-firmware       the reboot after an update comes back with the old
//                       firmware (version and build unchanged)
//   zero-block-size     a prepare is accepted with a block size of 0
//   fail-block=K        every firmware block fails its first K sum checks
//   garbage-every=MS    line noise every MS milliseconds while the host is there
//
// @N picks the N-th matching request (counted per directive, from 1); without
// it every match counts. ADDR/ (decimal or 0x..) sends the directive to the
// device module at that address behind a router instead of the module itself.
// REQUEST names: identify, force-route, heartbeat, build, uei-query, query,
// echo, i2c, system, get, set, get:OPT, set:OPT, upgrade, init, data, load,
// prepare, sum, write, reboot, uei-data, any.
#ifndef ZT_SIM_MODULE_FAULTS_H
#define ZT_SIM_MODULE_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ztmod {

enum class FaultKind {
    kNoReply,
    kIgnore,
    kStall,
    kGarbage,
    kDisconnect,
    kWrongSum,
    kShortData,
    kRefusePrepare,
    kZeroBlockSize,
    kFailBlock,
    kGarbageEvery,
    kStray,
    kFailWrite,
    kKeepFirmware,
};

struct FaultDirective {
    FaultKind kind = FaultKind::kNoReply;
    int target = -1;      // device address, -1: the module itself
    std::string request;  // for the request kinds
    uint32_t nth = 0;     // 0: every match
    int64_t value = -1;   // -1: not given (forever is INT64_MAX for disconnect)
    std::vector<uint8_t> bytes;  // stray: the packet's data bytes
    uint32_t seen = 0;    // matches so far
    std::string text;     // as written
};

// Parses one directive; returns an error text, empty when fine.
std::string ParseFault(const std::string& text, FaultDirective& out);

// What the request-level directives do to one request.
struct RequestFault {
    bool no_reply = false;
    bool ignore = false;  // the request is not handled at all
    uint32_t stall_ms = 0;
    uint32_t garbage = 0;
    bool disconnect = false;
    int64_t disconnect_ms = -1;  // -1: the default down time
    std::vector<std::vector<uint8_t>> stray;  // packets (data bytes) sent after the answer
    std::vector<std::string> fired;  // texts of the directives that fired
    bool any() const { return no_reply || ignore || stall_ms || garbage || disconnect || !stray.empty(); }
};

class FaultSet {
public:
    void Add(const FaultDirective& directive) { fixed_.push_back(directive); }
    // Replaces the directives that came from the faults file.
    void SetFileDirectives(std::vector<FaultDirective> directives) { file_ = std::move(directives); }
    void Clear()
    {
        fixed_.clear();
        file_.clear();
    }
    bool Empty() const { return fixed_.empty() && file_.empty(); }

    // The request-level faults for a request known by these names.
    RequestFault ForRequest(const std::vector<std::string>& names);
    // True when a directive of this kind (wrong-sum, short-data,
    // refuse-prepare, zero-block-size, fail-write, keep-firmware) fires for the next such event; *text names it.
    bool Fires(FaultKind kind, std::string* text = nullptr);
    // The value of the last directive of this kind (fail-block,
    // garbage-every), or -1.
    int64_t Value(FaultKind kind) const;

private:
    template <class F> void ForEach(F f)
    {
        for (auto& d : fixed_)
            f(d);
        for (auto& d : file_)
            f(d);
    }
    std::vector<FaultDirective> fixed_;
    std::vector<FaultDirective> file_;
};

}  // namespace ztmod

#endif
