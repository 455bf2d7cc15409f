// libFuzzer target: a download's reply read as it arrives. The first input
// byte sets the size of the pieces the rest arrives in; the rest is the
// reply body. The stream reader and decoder must accept, refuse and decode
// exactly as the whole-body reader and base64_decode do. (The whole-body
// reader ends the body at a NUL byte, as a C string; the stream reader takes
// a NUL as a byte, which no Base64 text holds: bodies with a NUL are read
// both ways but not compared.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base64Stream.h"
#include "HTTPRequest.h"
#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"

namespace {

class DecodingSink : public BuildDataSink {
public:
    bool Data(const char* text, size_t length) override
    {
        std::string room(Base64Stream::MaxOutput(length), '\0');
        size_t produced = 0;
        bool ok = stream.Feed(text, length, reinterpret_cast<unsigned char*>(room.data()), &produced);
        if (produced > room.size())
            __builtin_trap();
        bytes.append(room, 0, produced);
        return ok;
    }
    Base64Stream stream;
    std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0];
    const char* body = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    HTTPResponse whole("http://127.0.0.1/cgi/u?op=bird&");
    whole.set_status(200);
    whole.process(body, length);
    std::string text;
    bool accepted = UpdateServerReply::GetBuild(whole, text);
    size_t decoded_length = 0;
    unsigned char* decoded = accepted ? UpdateServerRequest::base64_decode(text.data(), text.size(), &decoded_length)
                                      : nullptr;

    DecodingSink sink;
    BuildReplyReader reader(sink);
    HTTPResponse rsp("http://127.0.0.1/cgi/u?op=bird&");
    rsp.set_status(200);
    bool stopped = false;
    for (size_t at = 0; at < length && !stopped; at += piece)
        stopped = !reader.Receive(rsp, body + at, piece < length - at ? piece : length - at);
    bool streamed_accepted = reader.Accepted(rsp);
    if (stopped != reader.StoppedBySink())
        __builtin_trap();
    if (memchr(body, 0, length)) {
        free(decoded);
        return 0;
    }
    if (streamed_accepted != accepted)
        __builtin_trap();
    if (accepted) {
        bool streamed = !stopped && sink.stream.Finish();
        if (streamed != (decoded != nullptr))
            __builtin_trap();
        if (decoded && (sink.bytes.size() != decoded_length || memcmp(sink.bytes.data(), decoded, decoded_length) != 0))
            __builtin_trap();
    }
    free(decoded);
    return 0;
}
