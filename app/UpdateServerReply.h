// The update server's reply grammar. Each parser takes a fetched reply,
// refuses it unless the status is 200 and the first line begins with "ok",
// and then reads the lines that follow. The body is tokenised in place.
// Failures are logged under DEBUG_ServerComm; nothing throws.
#ifndef ZT_UPDATESERVERREPLY_H
#define ZT_UPDATESERVERREPLY_H

#include <cstdint>
#include <map>
#include <string>

#include "HTTPRequest.h"

class UpdateServerReply {
public:
    static bool Ping(HTTPResponse& rsp);
    static bool QueryBuild(HTTPResponse& rsp, std::string& build, std::string& version);
    // A data line is taken out of the body, which is left empty.
    static bool GetBuild(HTTPResponse& rsp, std::string& data);
    static bool GetBuildList(HTTPResponse& rsp, std::map<std::string, std::string>& builds);
    static bool GetRecoveryInfo(HTTPResponse& rsp, uint32_t* serial, uint32_t* build);
    static bool GetDeviceJWT(HTTPResponse& rsp, std::string& jwt);
};

#endif
