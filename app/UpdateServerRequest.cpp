#include "UpdateServerRequest.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerReply.h"

// The same server the command line names by default.
const char* const UpdateServerRequest::default_url = "http://updates.halvorn.com:8080/cgi/u";

namespace {

using Query = std::map<std::string, std::string>;

std::string sSerialText(uint32_t serial)
{
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Why the last request of this thread failed (the download runs its
// request on a worker thread of its own).
thread_local std::string sLastFailure;

// One GET; a transport failure is logged under the operation's name and
// kept as the failure's cause.
std::optional<HTTPResponse> sFetch(const char* name, const char* url, const Query& query)
{
    sLastFailure.clear();
    try {
        return HTTPRequest::GET(url ? url : UpdateServerRequest::default_url, query);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        sLastFailure = e.what();
        return std::nullopt;
    }
}

// What a reply that is not accepted says, in words for the user; taken
// before the reply parser tokenises the body. Empty for a status 200 reply
// whose first line begins with "ok".
std::string sRefusal(const HTTPResponse& rsp)
{
    if (rsp.status != 200)
        return "HTTP status " + std::to_string(rsp.status);
    const std::string& body = rsp.response;
    size_t start = body.find_first_not_of('\n');
    if (start == std::string::npos)
        return "the server sent an empty reply";
    if (body.compare(start, 2, "ok") == 0)
        return "";
    // The server's own first line, shown as plain text and cut short.
    std::string line;
    for (size_t i = start; i < body.size() && body[i] != '\n' && line.size() < 80; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c != '\r')
            line += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    return "the server refused: " + line;
}

// One request: fetch, then parse with `accept`; a reply that is refused or
// cannot be read leaves its cause.
template <typename Accept>
bool sAsk(const char* name, const char* url, const Query& query, Accept accept)
{
    auto rsp = sFetch(name, url, query);
    if (!rsp)
        return false;
    std::string refusal = sRefusal(*rsp);
    if (accept(*rsp))
        return true;
    sLastFailure = refusal.empty() ? "the reply could not be read" : refusal;
    return false;
}

// The question for the firmware file of one build.
Query sBuildQuery(uint32_t serial, const char* fw, const char* bld, bool no_cal)
{
    return {{"bld", bld ? bld : ""},
            {"fw", fw ? fw : ""},
            {"no_cal", no_cal ? "true" : "false"},
            {"op", "bird"},
            {"sn", sSerialText(serial)}};
}

}  // namespace

const std::string& UpdateServerRequest::LastFailure()
{
    return sLastFailure;
}

bool UpdateServerRequest::ping(const char* url)
{
    return sAsk("ping", url, {{"op", "hi"}, {"rv", "2"}},
                [](HTTPResponse& rsp) { return UpdateServerReply::Ping(rsp); });
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& version, const char* url)
{
    return sAsk("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}},
                [&](HTTPResponse& rsp) { return UpdateServerReply::QueryBuild(rsp, build, version); });
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld, std::string& data,
                                   const char* url, bool no_cal)
{
    Query query = sBuildQuery(serial, fw, bld, no_cal);
    return sAsk("GetBuild", url, query, [&](HTTPResponse& rsp) { return UpdateServerReply::GetBuild(rsp, data); });
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld, BuildDataSink& sink,
                                   const char* url, bool no_cal)
{
    Query query = sBuildQuery(serial, fw, bld, no_cal);
    BuildReplyReader reader(sink);
    sLastFailure.clear();
    try {
        HTTPResponse rsp =
            HTTPRequest::GET(url ? url : default_url, query, HTTPRequest::DefaultLimits(), reader);
        if (reader.Accepted(rsp))
            return true;
        sLastFailure = rsp.status != 200 ? "HTTP status " + std::to_string(rsp.status) : reader.Refusal();
        return false;
    } catch (const std::exception& e) {
        // The sink refused what came: the reply itself was accepted.
        if (reader.StoppedBySink())
            return true;
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
        sLastFailure = e.what();
        return false;
    }
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url)
{
    builds.clear();
    return sAsk("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}},
                [&](HTTPResponse& rsp) { return UpdateServerReply::GetBuildList(rsp, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                          const char* url)
{
    if (!fingerprint) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetRecoveryInfo", "no fingerprint");
        sLastFailure = "no fingerprint";
        return false;
    }
    // The spaces between the words go out already encoded.
    char fp[64];
    snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    return sAsk("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}},
                [&](HTTPResponse& rsp) { return UpdateServerReply::GetRecoveryInfo(rsp, serial, build); });
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& jwt, const char* url)
{
    return sAsk("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}},
                [&](HTTPResponse& rsp) { return UpdateServerReply::GetDeviceJWT(rsp, jwt); });
}
