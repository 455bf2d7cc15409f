#include "UpdateServerRequest.h"

#include <cstdio>
#include <exception>
#include <optional>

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

// One GET; a transport failure is logged under the operation's name.
std::optional<HTTPResponse> sFetch(const char* name, const char* url, const Query& query)
{
    try {
        return HTTPRequest::GET(url ? url : UpdateServerRequest::default_url, query);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return std::nullopt;
    }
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

bool UpdateServerRequest::ping(const char* url)
{
    auto rsp = sFetch("ping", url, {{"op", "hi"}, {"rv", "2"}});
    return rsp && UpdateServerReply::Ping(*rsp);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& version, const char* url)
{
    auto rsp = sFetch("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}});
    return rsp && UpdateServerReply::QueryBuild(*rsp, build, version);
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld, std::string& data,
                                   const char* url, bool no_cal)
{
    Query query = sBuildQuery(serial, fw, bld, no_cal);
    auto rsp = sFetch("GetBuild", url, query);
    return rsp && UpdateServerReply::GetBuild(*rsp, data);
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* fw, const char* bld, BuildDataSink& sink,
                                   const char* url, bool no_cal)
{
    Query query = sBuildQuery(serial, fw, bld, no_cal);
    BuildReplyReader reader(sink);
    try {
        HTTPResponse rsp =
            HTTPRequest::GET(url ? url : default_url, query, HTTPRequest::DefaultLimits(), reader);
        return reader.Accepted(rsp);
    } catch (const std::exception& e) {
        // The sink refused what came: the reply itself was accepted.
        if (reader.StoppedBySink())
            return true;
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
        return false;
    }
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url)
{
    builds.clear();
    auto rsp = sFetch("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}});
    return rsp && UpdateServerReply::GetBuildList(*rsp, builds);
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                          const char* url)
{
    if (!fingerprint) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetRecoveryInfo", "no fingerprint");
        return false;
    }
    // The spaces between the words go out already encoded.
    char fp[64];
    snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
             fingerprint[3]);
    auto rsp = sFetch("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}});
    return rsp && UpdateServerReply::GetRecoveryInfo(*rsp, serial, build);
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& jwt, const char* url)
{
    auto rsp = sFetch("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}});
    return rsp && UpdateServerReply::GetDeviceJWT(*rsp, jwt);
}
