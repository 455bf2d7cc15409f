/*
 * Answers the update-server queries on GET /cgi/u by dispatching on the op parameter to one
 * handler per operation. Each handler reads the data directory afresh through UpdateServerData and
 * builds a text body that starts with "ok" or "error:". Most handlers first pass through sSerial,
 * which checks that sn has the right form and that a device record exists for it. ApplyFaults runs
 * afterwards on the finished answer: it may replace the answer, then may rewrite its line ends.
 */
#include "replies.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base64_encode.h"
#include "update_server_data.h"

namespace {

// For a key that repeats in the multimap, find returns one of its values, so duplicate parameters
// are not rejected.
const std::string* sParam(const QueryParams& params, const char* key)
{
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

// Protocol errors keep status 200 by default, so a client has to look for the "error:" prefix in
// the body; only an unknown op uses 400.
ServerReply sError(const std::string& text, int status = 200) { return {status, "error: " + text + "\n"}; }

// Accepts exactly eight hex digits, so "40F5849A" gives 0x40F5849A. A "0x" prefix, a sign or
// spaces all fail the isxdigit test, and eight digits always fit in 32 bits.
bool sParseSerial(const std::string& text, uint32_t& serial)
{
    if (text.size() != 8)
        return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

// Accepts one to ten digits, then checks the range: "4294967295" passes but "4294967296" fails.
// Signs and spaces fail the digit test.
bool sIsDecimal(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return strtoull(text.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
}

// The serial number of the query, when well formed; else an error reply.
bool sSerial(const std::string& dir, const QueryParams& params, uint32_t& serial, ServerReply& error)
{
    const std::string* sn = sParam(params, "sn");
    if (!sn || !sParseSerial(*sn, serial)) {
        error = sError("bad serial number");
        return false;
    }
    // Handlers that pass this check later re-read the device and dereference the result without
    // testing it again.
    if (!UpdateServerData::ReadDevice(dir, serial)) {
        error = sError("unknown serial number " + UpdateServerData::SerialText(serial));
        return false;
    }
    return true;
}

std::vector<UpdateServerData::BuildLine> sBuilds(const std::string& dir, uint32_t serial)
{
    // A device with no build list gets an empty list, so "builds" then answers with "ok" alone.
    return UpdateServerData::ReadBuilds(dir, serial).value_or(std::vector<UpdateServerData::BuildLine>{});
}

ServerReply sQueryBuild(const std::string& dir, const QueryParams& params)
{
    uint32_t serial = 0;
    ServerReply error;
    if (!sSerial(dir, params, serial, error))
        return error;
    auto device = *UpdateServerData::ReadDevice(dir, serial);
    if (device["build"].empty())
        return sError("no current build for " + UpdateServerData::SerialText(serial));
    // The body is three lines: "ok", the build number, then the version.
    return {200, "ok\n" + device["build"] + "\n" + device["version"] + "\n"};
}

ServerReply sBuildList(const std::string& dir, const QueryParams& params)
{
    uint32_t serial = 0;
    ServerReply error;
    if (!sSerial(dir, params, serial, error))
        return error;
    ServerReply reply{200, "ok\n"};
    // One "build;version" line per entry, in stored order, for example "1130;1.4.0".
    for (const auto& [build, version] : sBuilds(dir, serial))
        reply.body += build + ";" + version + "\n";
    return reply;
}

ServerReply sBird(const std::string& dir, const QueryParams& params)
{
    uint32_t serial = 0;
    ServerReply error;
    if (!sSerial(dir, params, serial, error))
        return error;
    const std::string* bld = sParam(params, "bld");
    const std::string* fw = sParam(params, "fw");
    const std::string* no_cal = sParam(params, "no_cal");
    if (!bld || !sIsDecimal(*bld))
        return sError("bad build number");
    // fw only needs to be present; its value is never checked.
    if (!fw)
        return sError("missing fw");
    if (!no_cal || (*no_cal != "true" && *no_cal != "false"))
        return sError("no_cal must be true or false");
    bool listed = false;
    for (const auto& entry : sBuilds(dir, serial))
        listed = listed || entry.first == *bld;
    if (!listed)
        return sError("no build " + *bld + " for " + UpdateServerData::SerialText(serial));
    auto bytes = UpdateServerData::ReadWholeFile(UpdateServerData::DeviceDir(dir, serial) + "/" + *bld + ".bird");
    if (!bytes)
        return sError("no firmware file for build " + *bld);
    return {200, "ok\n" + Base64Encode(*bytes) + "\n"};
}

ServerReply sRecovery(const std::string& dir, const QueryParams& params)
{
    const std::string* fp = sParam(params, "fp");
    const std::string* brief = sParam(params, "brief");
    // brief is checked before fp, so a query without brief=true gets this error even when its
    // fingerprint is malformed.
    if (!brief || *brief != "true")
        return sError("only brief=true is supported");
    // Four words of eight hexadecimal digits, space separated once decoded.
    uint32_t words[4];
    std::istringstream in(fp ? *fp : "");
    std::string w[4];
    std::string extra;
    // The stream splits on whitespace. The query needs exactly four tokens: a fifth token is read
    // into extra, and that makes ok false.
    bool ok = fp && static_cast<bool>(in >> w[0] >> w[1] >> w[2] >> w[3]) && !(in >> extra);
    for (int i = 0; ok && i < 4; ++i)
        ok = sParseSerial(w[i], words[i]);
    if (!ok)
        return sError("bad fingerprint");
    // The first entry with all four words equal wins. Its serial is sent as text and its build in
    // decimal.
    for (const auto& e : UpdateServerData::ReadRecovery(dir)) {
        if (e.fingerprint[0] == words[0] && e.fingerprint[1] == words[1] && e.fingerprint[2] == words[2] &&
            e.fingerprint[3] == words[3])
            return {200, "ok\n" + UpdateServerData::SerialText(e.serial) + "\n" + std::to_string(e.build) + "\n"};
    }
    return sError("unknown fingerprint");
}

ServerReply sToken(const std::string& dir, const QueryParams& params)
{
    uint32_t serial = 0;
    ServerReply error;
    if (!sSerial(dir, params, serial, error))
        return error;
    const std::string* json = sParam(params, "json");
    if (!json || *json != "false")
        return sError("only json=false is supported");
    auto device = *UpdateServerData::ReadDevice(dir, serial);
    if (device["token"].empty())
        return sError("no token for " + UpdateServerData::SerialText(serial));
    return {200, "ok\n" + device["token"] + "\n"};
}

}  // namespace

std::string QueryOp(const QueryParams& params)
{
    const std::string* op = sParam(params, "op");
    return op ? *op : "";
}

ServerReply AnswerQuery(const std::string& dir, const QueryParams& params)
{
    // op is matched exactly and case-sensitively; a missing op arrives as "" and gets the 400
    // reply.
    std::string op = QueryOp(params);
    if (op == "hi")
        return {200, "ok\n"};
    if (op == "qu")
        return sQueryBuild(dir, params);
    if (op == "builds")
        return sBuildList(dir, params);
    if (op == "bird")
        return sBird(dir, params);
    if (op == "fix")
        return sRecovery(dir, params);
    if (op == "ent_jwt")
        return sToken(dir, params);
    return sError("unknown op '" + op + "'", 400);
}

namespace {

// The fault fields take precedence in this order: body, then status, then empty. A body with
// status 0 is sent with 200. A status alone gets a generic error text, and empty leaves a bare
// "ok".
ServerReply sReplaced(const FaultRule& rule, ServerReply reply)
{
    if (rule.body)
        return {rule.status ? rule.status : 200, *rule.body};
    if (rule.status)
        return {rule.status, "error: injected status " + std::to_string(rule.status) + "\n"};
    if (rule.empty)
        return {200, "ok\n"};
    return reply;
}

}  // namespace

ServerReply ApplyFaults(const FaultRule& rule, ServerReply reply)
{
    ServerReply out = sReplaced(rule, std::move(reply));
    // Adds a carriage return only before a newline that lacks one: "ok\n1\r\n" becomes
    // "ok\r\n1\r\n". The reserve allows about one extra byte per eight.
    if (rule.crlf) {
        std::string text;
        text.reserve(out.body.size() + out.body.size() / 8);
        for (char c : out.body) {
            if (c == '\n' && (text.empty() || text.back() != '\r'))
                text += '\r';
            text += c;
        }
        out.body = std::move(text);
    }
    return out;
}
