#include "HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "LargeBuffer.h"
#include "Log.h"

HTTPResponse::HTTPResponse(const char* request_url) : request(request_url ? request_url : ""), status(0) {}

char* HTTPResponse::get_response() { return response.data(); }

int64_t HTTPResponse::get_status() const { return status; }

const std::string& HTTPResponse::get_request() const { return request; }

void HTTPResponse::set_status(long code) { status = code; }

void HTTPResponse::process(const char* data, size_t length)
{
    if (length)
        response.append(data, length);
}

namespace {

// The transfer curl_easy_perform is running on this thread, so that the
// write callback can ask it how long the body will be and hold the body to
// its bound.
struct Transfer {
    CURL* handle = nullptr;
    uint64_t maxBody = UINT64_MAX;
    bool tooLarge = false;
    HTTPBodySink* sink = nullptr;  // null: the body collects in the response
    uint64_t received = 0;         // body bytes so far
};
thread_local Transfer* tTransfer = nullptr;

// Bodies are at most this large for the purpose of reserving room; a larger
// announcement grows the body as it comes, like an unannounced one.
constexpr curl_off_t kMaxReserve = curl_off_t(256) << 20;

// libcurl's receive buffer for a body handed to a sink (its default is 16 KiB).
constexpr long kSinkBufferBytes = 256L << 10;

// Firmware files arrive as one body of many megabytes: growing it chunk by
// chunk would copy it over and over into fresh memory. When the server
// announced the length, room for all of it is made before the first chunk.
void sReserveAnnounced(HTTPResponse& rsp)
{
    if (!tTransfer || tTransfer->sink || !rsp.response.empty())
        return;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(tTransfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        announced <= 0 || static_cast<uint64_t>(announced) > tTransfer->maxBody)
        return;
    try {
        rsp.response.reserve(static_cast<size_t>(std::min(announced, kMaxReserve)));
        LargeBuffer_Advise(rsp.response.data(), rsp.response.capacity());
    } catch (const std::exception&) {
        // Only a hint: without the room the body still grows as it comes.
    }
}

std::mutex sLimitsLock;
HTTPLimits sLimits;

}  // namespace

size_t _rcv_data(void* data, size_t size, size_t count, void* user)
{
    HTTPResponse* rsp = static_cast<HTTPResponse*>(user);
    const char* bytes = static_cast<const char*>(data);
    size_t length = size * count;
    // The chunk is not NUL-terminated: show at most 100 of the bytes it holds.
    int shown = static_cast<int>(std::min<size_t>(length, 100));
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(rsp) & 0xFFFFFFFFu), shown,
             bytes ? bytes : "");
    sReserveAnnounced(*rsp);
    // A body past its bound (one sent without a length, or longer than it
    // said) ends the transfer before it can fill the memory.
    if (tTransfer) {
        if (length > tTransfer->maxBody - std::min(tTransfer->received, tTransfer->maxBody)) {
            tTransfer->tooLarge = true;
            return 0;
        }
        tTransfer->received += length;
    }
    if (tTransfer && tTransfer->sink) {
        // The headers are in before the first piece: the sink may judge the status.
        if (rsp->status == 0) {
            long code = 0;
            if (curl_easy_getinfo(tTransfer->handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
                rsp->set_status(code);
        }
        bool taken = false;
        try {
            taken = tTransfer->sink->Receive(*rsp, bytes, length);
        } catch (const std::exception&) {
            taken = false;
        }
        if (!taken)
            return 0;
        Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
        return length;
    }
    try {
        rsp->process(bytes, length);
    } catch (const std::exception&) {
        // Out of memory: a short count makes libcurl end the transfer with an
        // error instead of returning a body with a hole in it.
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

namespace {

bool sIsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Appends text with the bytes that would break the query percent-encoded.
void sAppendEncoded(std::string& url, const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool escape = c == '%' && i + 2 < text.size() && sIsHexDigit(text[i + 1]) && sIsHexDigit(text[i + 2]);
        if (escape || (c > ' ' && c < 0x7F && c != '&' && c != '#' && c != '%')) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0x0F];
        }
    }
}

}  // namespace

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& query)
{
    std::string full = url ? url : "";
    if (!query.empty()) {
        full += '?';
        for (const auto& [key, value] : query) {
            sAppendEncoded(full, key);
            full += '=';
            sAppendEncoded(full, value);
            full += '&';
        }
    }
    return full;
}

HTTPLimits HTTPRequest::DefaultLimits()
{
    std::lock_guard<std::mutex> hold(sLimitsLock);
    return sLimits;
}

void HTTPRequest::SetDefaultLimits(const HTTPLimits& limits)
{
    std::lock_guard<std::mutex> hold(sLimitsLock);
    sLimits = limits;
}

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl's global state is set up once, before the first handle, so that
// the first GET may come from any thread.
void sGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPResponse sPerform(const char* url, const std::map<std::string, std::string>& query, const HTTPLimits& limits,
                      HTTPBodySink* sink);

}  // namespace

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& query)
{
    return GET(url, query, DefaultLimits());
}

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& query,
                              const HTTPLimits& limits)
{
    return sPerform(url, query, limits, nullptr);
}

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& query,
                              const HTTPLimits& limits, HTTPBodySink& sink)
{
    return sPerform(url, query, limits, &sink);
}

namespace {

HTTPResponse sPerform(const char* url, const std::map<std::string, std::string>& query, const HTTPLimits& limits,
                      HTTPBodySink* sink)
{
    sGlobalInit();
    std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    std::string full = HTTPRequest::BuildURL(url, query);
    HTTPResponse rsp(full.c_str());
    if (!handle)
        throw std::runtime_error("Could not create curl instance");

    CURL* h = handle.get();
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &rsp);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_URL, full.c_str());
    // Firmware comes over this connection: the server must prove who it is,
    // by a certificate chain the system trusts and a matching host name.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // A server that accepts and then says nothing, or stops in the middle
    // of a body, must not keep the caller waiting for ever.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // A body taken as it comes is usually large: larger pieces mean fewer
    // reads and fewer calls into the sink.
    if (rc == CURLE_OK && sink)
        rc = curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kSinkBufferBytes);
    // An announced length past the bound fails before the body comes.
    if (rc == CURLE_OK && limits.maxBodyBytes <= static_cast<uint64_t>(INT64_MAX))
        rc = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));

    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        Transfer transfer{h, limits.maxBodyBytes, false, sink, 0};
        Transfer* outer = tTransfer;
        tTransfer = &transfer;
        rc = curl_easy_perform(h);
        tTransfer = outer;
        if (transfer.tooLarge)
            rc = CURLE_FILESIZE_EXCEEDED;
    }
    if (rc == CURLE_OK) {
        long code = 0;
        rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (rc == CURLE_OK)
            rsp.set_status(code);
    }
    if (rc != CURLE_OK) {
        handle.reset();
        throw std::runtime_error(curl_easy_strerror(rc));
    }
    return rsp;
}

}  // namespace
