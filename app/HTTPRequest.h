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

class HTTPRequest {
public:
    // GETs url with the query appended as "?k1=v1&k2=v2&" (keys in map order,
    // nothing encoded, no "?" when the map is empty). Every HTTP status is a
    // normal return; throws std::runtime_error with libcurl's text when the
    // transfer itself fails. TLS peers are verified against the system's CA
    // store, host names included. No time-outs, no redirects.
    static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& query);

    // The URL GET requests for url and query.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& query);
};

// libcurl's write callback; user is the HTTPResponse being filled.
size_t _rcv_data(void* data, size_t size, size_t count, void* user);

#endif
