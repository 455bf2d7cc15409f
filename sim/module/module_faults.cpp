/*
 * Parses fault directives written [ADDR/]KIND[:REQUEST][@N][=VALUE] into FaultDirective values and
 * evaluates them for a FaultSet. ParseFault works from the outside in: first the address, then the
 * value, the count and the request, and it checks the kind against the kKinds table. At run time,
 * ForRequest evaluates kinds that act on a named request, and Fires evaluates event-level kinds.
 * Both increase each matching directive's seen counter, so every call counts as one match and @N
 * fires on exactly that match. Value returns the value of the last directive of a kind, where file
 * directives are read after fixed ones.
 */
#include "module_faults.h"

#include <climits>
#include <cstdlib>

namespace ztmod {

namespace {

// Accepts a non-negative integer of at most 12 characters, in any base strtoll's base 0 allows, so
// "0x10" gives 16 and "010" gives 8. Trailing text or a negative result fails. The length limit
// keeps values far from overflow.
bool sNumber(const std::string& text, int64_t& value)
{
    if (text.empty() || text.size() > 12)
        return false;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (*end != 0 || v < 0)
        return false;
    value = v;
    return true;
}

// takes_request marks kinds written KIND:REQUEST, and needs_value marks kinds that require =VALUE.
struct KindName {
    const char* name;
    FaultKind kind;
    bool takes_request;
    bool needs_value;
};

// ParseFault finds kinds by name here, and sTakesRequest finds the request flag by kind. All
// fourteen names are distinct.
const KindName kKinds[] = {
    {"no-reply", FaultKind::kNoReply, true, false},
    {"ignore", FaultKind::kIgnore, true, false},
    {"stall", FaultKind::kStall, true, true},
    {"garbage", FaultKind::kGarbage, true, false},
    {"disconnect", FaultKind::kDisconnect, true, false},
    {"wrong-sum", FaultKind::kWrongSum, false, false},
    {"short-data", FaultKind::kShortData, false, false},
    {"refuse-prepare", FaultKind::kRefusePrepare, false, false},
    {"zero-block-size", FaultKind::kZeroBlockSize, false, false},
    {"fail-block", FaultKind::kFailBlock, false, true},
    {"garbage-every", FaultKind::kGarbageEvery, false, true},
    {"stray", FaultKind::kStray, true, true},
    {"fail-write", FaultKind::kFailWrite, false, false},
    {"keep-firmware", FaultKind::kKeepFirmware, false, false},
};

// Hex digit pairs (upper or lower case), 1 to 28 bytes: a packet's data.
bool sHexBytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    // At most 56 digits allows 1 to 28 bytes, and an odd digit count fails before any conversion.
    // bytes is cleared first, so on success it holds only this text's bytes.
    if (text.empty() || text.size() % 2 || text.size() > 56)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                             : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                             : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                    : 16u;
            if (digit > 15)
                return false;
            // Two digits build one byte, so "5f" gives 5*16+15 = 95.
            value = value * 16 + digit;
        }
        bytes.push_back(uint8_t(value));
    }
    return true;
}

// Whether faults of this kind act on a named request (kind:REQUEST).
bool sTakesRequest(FaultKind kind)
{
    // A kind missing from the table counts as taking no request, so ForRequest skips it.
    for (const KindName& k : kKinds)
        if (k.kind == kind)
            return k.takes_request;
    return false;
}

bool sKnownRequest(const std::string& r)
{
    static const char* const names[] = {"identify", "force-route", "heartbeat", "build", "uei-query", "query",
                                        "echo",     "i2c",         "system",    "get",   "set",       "upgrade",
                                        "init",     "data",        "load",      "prepare", "sum",     "write",
                                        "reboot",   "uei-data",    "stream",  "slot",  "factory",   "any"};
    for (const char* n : names)
        if (r == n)
            return true;
    // get:OPT and set:OPT accept an option below 64, which fits the 6-bit option field. substr(4)
    // skips the prefix, so "get:9" yields 9 and "get:" fails.
    for (const char* prefix : {"get:", "set:"}) {
        if (r.rfind(prefix, 0) == 0) {
            int64_t opt;
            return sNumber(r.substr(4), opt) && opt < 64;
        }
    }
    return false;
}

}  // namespace

// Builds a local directive and copies it to out only at the end, so out is left unchanged by every
// error return.
std::string ParseFault(const std::string& text, FaultDirective& out)
{
    FaultDirective d;
    d.text = text;
    std::string rest = text;
    // The first '/' splits off the address, which must be even and between 2 and 254, so
    // "0x10/stall:data=500" targets 16.
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        int64_t addr;
        if (!sNumber(rest.substr(0, slash), addr) || addr == 0 || addr > 254 || (addr & 1))
            return "bad device address in fault '" + text + "'";
        d.target = int(addr);
        rest = rest.substr(slash + 1);
    }
    std::string value_text;
    bool has_value = false;
    // The value is split at the first '=' before '@' is searched for, so "stall:data@2=500" leaves
    // "stall:data@2".
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
        value_text = rest.substr(eq + 1);
        rest.resize(eq);
        has_value = true;
    }
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        int64_t n;
        // The count starts at 1 and must fit in 32 bits. 0 is refused because nth 0 means every
        // match.
        if (!sNumber(rest.substr(at + 1), n) || n == 0 || n > UINT32_MAX)
            return "bad count after '@' in fault '" + text + "'";
        d.nth = uint32_t(n);
        rest.resize(at);
    }
    size_t colon = rest.find(':');
    std::string kind = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (colon != std::string::npos)
        d.request = rest.substr(colon + 1);
    const KindName* found = nullptr;
    for (const KindName& k : kKinds)
        if (kind == k.name)
            found = &k;
    if (!found)
        return "unknown fault '" + kind + "'";
    d.kind = found->kind;
    // Request kinds need a name that sKnownRequest accepts, and every other kind must have none.
    if (found->takes_request) {
        if (d.request.empty())
            return "fault '" + kind + "' needs a request (" + kind + ":REQUEST)";
        if (!sKnownRequest(d.request))
            return "unknown request '" + d.request + "' in fault '" + text + "'";
    } else if (!d.request.empty()) {
        return "fault '" + kind + "' takes no request";
    }
    if (found->needs_value && !has_value)
        return "fault '" + kind + "' needs a value (" + kind + "=N)";
    if (has_value) {
        // "forever" maps to INT64_MAX only for disconnect, and stray takes hex bytes. Every other
        // value must be a number up to 600000.
        if (d.kind == FaultKind::kDisconnect && value_text == "forever") {
            d.value = INT64_MAX;
        } else if (d.kind == FaultKind::kStray) {
            if (!sHexBytes(value_text, d.bytes))
                return "stray takes 1 to 28 bytes in hex digit pairs, not '" + value_text + "'";
        } else if (!sNumber(value_text, d.value) || d.value > 600000) {
            return "bad value '" + value_text + "' in fault '" + text + "'";
        }
    }
    // garbage without a value keeps -1, which ForRequest turns into its default of 3 bytes.
    if ((d.kind == FaultKind::kGarbage) && has_value && (d.value == 0 || d.value > 1000))
        return "garbage takes 1 to 1000 bytes";
    if (d.kind == FaultKind::kGarbageEvery && d.value == 0)
        return "garbage-every needs a period above 0";
    // fail-block and garbage-every are read through Value, which ignores seen and nth, so @N is
    // refused for them.
    if ((d.kind == FaultKind::kFailBlock || d.kind == FaultKind::kGarbageEvery) && d.nth)
        return "fault '" + kind + "' takes no '@N'";
    out = d;
    return "";
}

// A directive matches when its request equals any of the given names. Effects add up across firing
// directives. Stall times and garbage counts are summed, the flags are set, and stray packets are
// appended in directive order. disconnect_ms keeps the last firing disconnect's value.
RequestFault FaultSet::ForRequest(const std::vector<std::string>& names)
{
    RequestFault result;
    ForEach([&](FaultDirective& d) {
        if (!sTakesRequest(d.kind))
            return;
        bool matches = false;
        for (const std::string& n : names)
            matches = matches || n == d.request;
        if (!matches)
            return;
        // seen grows on every match, even when @N then holds the directive back, so
        // "no-reply:sum@2" fires only on the second sum.
        ++d.seen;
        if (d.nth && d.seen != d.nth)
            return;
        result.fired.push_back(d.text);
        switch (d.kind) {
        case FaultKind::kNoReply: result.no_reply = true; break;
        case FaultKind::kIgnore: result.ignore = true; break;
        case FaultKind::kStall: result.stall_ms += uint32_t(d.value); break;
        // A value of -1 means no count was given, and it gives the default of 3 bytes.
        case FaultKind::kGarbage: result.garbage += d.value > 0 ? uint32_t(d.value) : 3; break;
        case FaultKind::kDisconnect:
            result.disconnect = true;
            result.disconnect_ms = d.value;
            break;
        case FaultKind::kStray: result.stray.push_back(d.bytes); break;
        default: break;
        }
    });
    return result;
}

// Every directive of the kind counts the event, even after one has fired, so each keeps its own @N
// count. *text gets the text of the first directive that fired.
bool FaultSet::Fires(FaultKind kind, std::string* text)
{
    bool fired = false;
    ForEach([&](FaultDirective& d) {
        if (d.kind != kind)
            return;
        ++d.seen;
        if (d.nth && d.seen != d.nth)
            return;
        if (!fired && text)
            *text = d.text;
        fired = true;
    });
    return fired;
}

// Returns -1 when there is no directive of the kind. file_ is read after fixed_, so a file
// directive overrides a fixed one of the same kind.
int64_t FaultSet::Value(FaultKind kind) const
{
    int64_t v = -1;
    for (const auto& d : fixed_)
        if (d.kind == kind)
            v = d.value;
    for (const auto& d : file_)
        if (d.kind == kind)
            v = d.value;
    return v;
}

}  // namespace ztmod
