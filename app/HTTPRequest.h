// One blocking HTTP GET with a query string, on libcurl's easy interface.
// The transport knows nothing of what it fetches: it builds the URL, fetches,
// and hands back the status and body. Transport failures are exceptions.
#ifndef ZT_HTTPREQUEST_H
#define ZT_HTTPREQUEST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// The reply to one GET: the URL asked for, the HTTP status and the body.
class HTTPResponse {
public:
    explicit HTTPResponse(const char* request);

    // The body, NUL-terminated; valid while this object lives. Callers may
    // tokenise it in place.
    char* get_response();
    int64_t get_status() const;
    const std::string& get_request() const;

    void set_status(long status);
    // Appends length bytes to the body.
    void process(const char* data, size_t length);

    std::string request;
    int64_t status;
    std::string response;
};

// The bounds of one transfer, so that a server can never keep a caller
// waiting for ever nor fill its memory. A transfer that moves slower than
// stallBytesPerSecond for stallSeconds ends, however long it has run: a slow
// but moving download of a large build still completes.
struct HTTPLimits {
    long connectTimeoutMs = 30000;  // name look-up, TCP and TLS set-up
    long stallSeconds = 30;
    long stallBytesPerSecond = 1;
    // The largest reply body accepted, far above any firmware file.
    uint64_t maxBodyBytes = uint64_t(128) << 20;
};

// Takes a reply body piece by piece as it arrives, for bodies too large to
// be worth holding whole (a firmware file). With a sink the body does not
// collect in HTTPResponse::response; the sink may keep there whatever it
// wants the caller to see (an error text, say).
class HTTPBodySink {
public:
    virtual ~HTTPBodySink() = default;
    // Called with each piece in arrival order; rsp's status is already set.
    // False ends the transfer, and GET then throws ("Failed writing received
    // data to disk/application"); the sink knows why.
    virtual bool Receive(HTTPResponse& rsp, const char* data, size_t length) = 0;
};

class HTTPRequest {
public:
    // GETs url with the query appended as "?k1=v1&k2=v2&" (keys in map order,
    // no "?" when the map is empty; see BuildURL for the encoding). Every
    // HTTP status is a normal return; throws std::runtime_error with
    // libcurl's text when the transfer itself fails, when it breaks one of
    // the limits ("Timeout was reached", "Maximum file size exceeded") or
    // when the body is shorter than announced. TLS peers are verified against
    // the system's CA store, host names included. No redirects.
    static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& query);
    static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& query,
                            const HTTPLimits& limits);
    // The same, with the body handed to sink (never null) as it arrives; the
    // limits (maxBodyBytes included) hold as for any GET.
    static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& query,
                            const HTTPLimits& limits, HTTPBodySink& sink);

    // The limits of every GET that is not given its own. The program keeps
    // the defaults; tests shorten them to exercise the bounds quickly.
    static HTTPLimits DefaultLimits();
    static void SetDefaultLimits(const HTTPLimits& limits);

    // The URL GET requests for url and query. Bytes that would change the
    // URL's meaning (space, '&', '#', control and non-ASCII bytes, and a '%'
    // that does not start an escape) are percent-encoded; escapes a caller
    // made already ("%20") and every other byte go out as they are.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& query);
};

// libcurl's write callback; user is the HTTPResponse being filled.
size_t _rcv_data(void* data, size_t size, size_t count, void* user);

#endif
