// The update server's query protocol: one GET per question on a single
// endpoint, answered by a line-oriented text reply whose first line begins
// with "ok". Also the version ordering of build lists and the Base64 decoder
// for downloaded firmware files.
#ifndef ZT_UPDATESERVERREQUEST_H
#define ZT_UPDATESERVERREQUEST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class BuildDataSink;

class UpdateServerRequest {
public:
    // Endpoint used when a caller passes a null server URL.
    static const char* const default_url;
    using BuildMap = std::map<std::string, std::string>;
    using BuildEntry = std::pair<std::string, std::string>;

    // Every request returns true when the server accepted it (status 200,
    // first line beginning with "ok"); failures are logged under
    // DEBUG_ServerComm and never thrown. url null selects default_url.
    static bool ping(const char* url);
    // Current build and its version; each output is assigned only when the
    // reply carries it.
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& version, const char* url);
    // The firmware file of build bld, Base64-encoded as the server sent it.
    static bool GetBuild(uint32_t serial, const char* fw, const char* bld, std::string& data, const char* url,
                         bool no_cal);
    // The same request with the data line handed to sink as it arrives
    // (UpdateServerReply.h), never held whole. True when the reply was
    // accepted, with or without a data line, also when the sink stopped it.
    static bool GetBuild(uint32_t serial, const char* fw, const char* bld, BuildDataSink& sink, const char* url,
                         bool no_cal);
    // Build text -> version text; cleared first, so empty after a failure.
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    // Serial number and build the server keeps for a chip fingerprint (four words).
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build, const char* url);
    // The module's signed feature token, header.payload.signature.
    static bool GetDeviceJWT(uint32_t serial, std::string& jwt, const char* url);

    // Why the last request made on the calling thread failed, in words for
    // the user: the transport's error text, "HTTP status N", "the server
    // refused: " and the server's first line (control and non-ASCII bytes
    // shown as '?', at most 80 characters), "the server sent an empty
    // reply" or "the reply could not be read". Empty after a request that
    // succeeded.
    static const std::string& LastFailure();

    // The entries of builds, newest version first.
    static std::vector<BuildEntry> SortBuildsByVersion(const BuildMap& builds);
    // "major.minor.patch" -> its three parts; anything else -> empty.
    static std::vector<std::string> SplitZentrelVersion(std::string version);
    // True when a's version is greater than b's (parts compared by their low 8 bits).
    static bool _sortVersion(const BuildEntry& a, const BuildEntry& b);

    // Decodes RFC 4648 Base64 ('=' fill) strictly. Line ends after the text
    // are ignored. Returns a malloc'ed buffer with a NUL after the data
    // (release with free), or null when the rest is not a multiple of 4
    // characters, holds a character outside the alphabet or a '=' anywhere
    // but at the end, or memory runs out.
    static unsigned char* base64_decode(const char* text, size_t length, size_t* out_length);
};

#endif
