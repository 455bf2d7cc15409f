// Feeds arbitrary server replies to every reply parser of the update server
// client, and what they extract on to the Base64 decoder and the version sort.
// Input: one status byte (odd: 200, even: a failure status), then the body.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HTTPRequest.h"
#include "Log.h"
#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"

namespace {

HTTPResponse sReply(int64_t status, const std::string& body)
{
    HTTPResponse rsp("http://127.0.0.1:1/cgi/u?op=fuzz&");
    rsp.process(body.data(), body.size());
    rsp.set_status(static_cast<long>(status));
    return rsp;
}

void sDecode(const std::string& text)
{
    size_t length = 0;
    free(UpdateServerRequest::base64_decode(text.data(), text.size(), &length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The trace formats reply text too: keep it on, into nowhere.
    static const bool traced = [] {
        Log::SetOutput(fopen("/dev/null", "w"));
        Log::ActivatePackage(DEBUG_ServerComm);
        return true;
    }();
    (void)traced;
    if (size == 0)
        return 0;
    int64_t status = (data[0] & 1) ? 200 : 400 + data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    HTTPResponse ping = sReply(status, body);
    UpdateServerReply::Ping(ping);

    HTTPResponse query = sReply(status, body);
    std::string build = "b", version = "v";
    UpdateServerReply::QueryBuild(query, build, version);
    UpdateServerRequest::SplitZentrelVersion(version);

    HTTPResponse bird = sReply(status, body);
    std::string firmware;
    if (UpdateServerReply::GetBuild(bird, firmware))
        sDecode(firmware);

    HTTPResponse list = sReply(status, body);
    UpdateServerRequest::BuildMap builds;
    if (UpdateServerReply::GetBuildList(list, builds))
        UpdateServerRequest::SortBuildsByVersion(builds);

    HTTPResponse fix = sReply(status, body);
    uint32_t serial = 0, number = 0;
    UpdateServerReply::GetRecoveryInfo(fix, &serial, &number);

    HTTPResponse token = sReply(status, body);
    std::string jwt;
    UpdateServerReply::GetDeviceJWT(token, jwt);

    sDecode(body);
    return 0;
}
