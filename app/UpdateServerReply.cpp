#include "UpdateServerReply.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Log.h"

namespace {

const char* const delimiters = "\n";

// Steps shared by every reply: the status must be 200 and the first line
// must begin with "ok". On success the returned pointer is the first line
// and save holds strtok_r's position for the lines that follow.
const char* sAccept(HTTPResponse& rsp, const char* name, char** save)
{
    if (rsp.get_status() != 200) {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(rsp.get_status()),
                 rsp.get_response());
        return nullptr;
    }
    char* first = strtok_r(rsp.get_response(), delimiters, save);
    if (!first || strncmp(first, "ok", 2) != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, rsp.get_request().c_str());
        return nullptr;
    }
    return first;
}

// Build numbers are decimal, or hexadecimal with a "0x" prefix. A leading
// zero does not switch to octal: "0123" is 123.
unsigned long sParseBuildNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    return strtoul(text, nullptr, hex ? 16 : 10);
}

}  // namespace

bool UpdateServerReply::Ping(HTTPResponse& rsp)
{
    if (rsp.get_status() != 200) {
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(rsp.get_status()), rsp.get_response());
        return false;
    }
    char* save = nullptr;
    return sAccept(rsp, "ping", &save) != nullptr;
}

bool UpdateServerReply::QueryBuild(HTTPResponse& rsp, std::string& build, std::string& version)
{
    char* save = nullptr;
    if (!sAccept(rsp, "QueryBuild", &save))
        return false;
    // The build line is kept as it is (a trailing "\r" stays); the version
    // ends at the first "\r" or "\n".
    if (const char* line = strtok_r(nullptr, delimiters, &save))
        build = line;
    if (const char* token = strtok_r(nullptr, "\r\n", &save))
        version = token;
    return true;
}

bool UpdateServerReply::GetBuild(HTTPResponse& rsp, std::string& data)
{
    char* save = nullptr;
    if (!sAccept(rsp, "GetBuild", &save))
        return false;
    data.clear();
    if (const char* line = strtok_r(nullptr, delimiters, &save)) {
        // The data line is nearly the whole body, often many megabytes: take
        // the body over and cut it down to the line instead of copying it.
        size_t offset = static_cast<size_t>(line - rsp.response.data());
        size_t length = strlen(line);
        // A reply with "\r\n" line ends: the "\r" is not data.
        while (length > 0 && line[length - 1] == '\r')
            --length;
        data = std::move(rsp.response);
        rsp.response.clear();
        data.resize(offset + length);
        data.erase(0, offset);
    }
    return true;
}

bool UpdateServerReply::GetBuildList(HTTPResponse& rsp, std::map<std::string, std::string>& builds)
{
    const char* name = "GetBuildList";
    builds.clear();
    char* save = nullptr;
    if (!sAccept(rsp, name, &save))
        return false;
    while (char* line = strtok_r(nullptr, delimiters, &save)) {
        if (strlen(line) < 3)
            continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line);
        char* fields = nullptr;
        const char* build = strtok_r(line, ";\r\n", &fields);
        if (!build)
            continue;  // nothing but separators
        const char* version = strtok_r(nullptr, ";\r\n", &fields);
        if (!version)
            version = "";
        // A repeated build keeps its first entry.
        if (builds.emplace(build, version).second)
            Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build, version);
    }
    return true;
}

bool UpdateServerReply::GetRecoveryInfo(HTTPResponse& rsp, uint32_t* serial, uint32_t* build)
{
    const char* name = "GetRecoveryInfo";
    char* save = nullptr;
    const char* first = sAccept(rsp, name, &save);
    if (!first)
        return false;
    const char* serial_line = strtok_r(nullptr, delimiters, &save);
    const char* build_line = serial_line ? strtok_r(nullptr, delimiters, &save) : nullptr;
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, first, serial_line ? serial_line : "",
             build_line ? build_line : "");
    if (serial_line && serial)
        *serial = static_cast<uint32_t>(strtoul(serial_line, nullptr, 16));
    if (build_line && build)
        *build = static_cast<uint32_t>(sParseBuildNumber(build_line));
    return true;
}

bool UpdateServerReply::GetDeviceJWT(HTTPResponse& rsp, std::string& jwt)
{
    const char* name = "GetDeviceJWT";
    char* save = nullptr;
    if (!sAccept(rsp, name, &save))
        return false;
    const char* line = strtok_r(nullptr, delimiters, &save);
    if (!line)
        return false;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line);
    if (strlen(line) <= 2)
        return false;
    // header '.' payload '.' signature, the signature ending at "\r" or "\n".
    const char* dot1 = strchr(line, '.');
    if (!dot1)
        return false;
    const char* payload = dot1 + 1;
    const char* dot2 = strchr(payload, '.');
    if (!dot2)
        return false;
    const char* signature = dot2 + 1;
    size_t header_len = static_cast<size_t>(dot1 - line);
    size_t payload_len = static_cast<size_t>(dot2 - payload);
    size_t signature_len = strcspn(signature, "\r\n");
    if (header_len < 2 || payload_len < 2 || signature_len < 2)
        return false;
    std::string token(line, header_len);
    token += '.';
    token.append(payload, payload_len);
    token += '.';
    token.append(signature, signature_len);
    jwt = std::move(token);
    return true;
}
