#include "server_routes.h"

#include <algorithm>
#include <memory>

#include "replies.h"
#include "update_server_data.h"

namespace {

// The command-line directives, then those of DIR/faults as it is now.
FaultRule sCurrentFaults(const ServerOptions& options, const std::string& op, RequestLog& log)
{
    std::vector<FaultDirective> directives = options.faults;
    if (auto lines = UpdateServerData::ReadLines(options.data_dir + "/faults")) {
        std::vector<std::string> errors;
        std::vector<FaultDirective> more = ParseFaultLines(*lines, errors);
        directives.insert(directives.end(), more.begin(), more.end());
        for (const std::string& e : errors)
            log.Line(e);
    }
    return ResolveFaults(directives, op);
}

// The bytes of the body from offset on, at most length of them: the reply,
// then the padding of a huge fault.
struct BodySource {
    std::shared_ptr<std::string> reply;
    size_t size;

    void Write(size_t offset, size_t length, httplib::DataSink& sink) const
    {
        static const std::string padding(64 * 1024, 'A');
        size_t end = std::min(size, offset + length);
        while (offset < end) {
            if (offset < reply->size()) {
                size_t n = std::min(end, reply->size()) - offset;
                if (!sink.write(reply->data() + offset, n))
                    return;
                offset += n;
            } else {
                size_t n = std::min(end - offset, padding.size());
                if (!sink.write(padding.data(), n))
                    return;
                offset += n;
            }
        }
    }
};

constexpr size_t kPieceBytes = 64 * 1024;

void sDeliver(const FaultRule& rule, const ServerReply& reply, httplib::Response& res, StallGate& gate)
{
    res.status = reply.status;
    auto text = std::make_shared<std::string>(reply.body);
    size_t padded = rule.huge_mib ? std::max(text->size(), rule.huge_mib << 20) : text->size();
    BodySource body{text, padded};
    size_t half = body.size / 2;
    if (rule.cut) {
        // Announce the whole body, send half of it, then drop the connection.
        size_t announced = std::max<size_t>(body.size, 2);
        res.set_content_provider(announced, "text/plain", [body, half](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= half)
                return false;
            body.Write(offset, std::min(kPieceBytes, half - offset), sink);
            return true;
        });
    } else if (rule.short_body) {
        // No length: the end of the connection ends the body, after half of
        // it. (Ending the provider closes the connection at once; a finished
        // one would keep it open for a next request.)
        res.set_header("Connection", "close");
        res.set_content_provider("text/plain", [body, half](size_t offset, httplib::DataSink& sink) {
            if (offset >= half)
                return false;
            body.Write(offset, std::min(kPieceBytes, half - offset), sink);
            return true;
        });
    } else if (rule.chunk) {
        size_t chunk = rule.chunk;
        res.set_chunked_content_provider("text/plain", [body, chunk, &gate](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size) {
                sink.done();
                return true;
            }
            if (offset > 0)
                gate.Wait(kChunkPauseMs);
            body.Write(offset, chunk, sink);
            return true;
        });
    } else if (rule.pause_ms > 0 || rule.huge_mib) {
        // The headers and the first half, then (after a pause) the rest.
        long pause = rule.pause_ms;
        auto paused = std::make_shared<bool>(false);
        res.set_content_provider(body.size, "text/plain",
                                 [body, half, pause, paused, &gate](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (pause > 0 && offset >= half && !*paused) {
                                         *paused = true;
                                         gate.Wait(pause);
                                     }
                                     size_t end = pause > 0 && offset < half ? half : body.size;
                                     body.Write(offset, std::min(kPieceBytes, end - offset), sink);
                                     return true;
                                 });
    } else {
        res.set_content(*text, "text/plain");
    }
}

}  // namespace

void InstallRoutes(httplib::Server& server, const ServerOptions& options, RequestLog& log, StallGate& gate)
{
    // httplib's default also sets SO_REUSEPORT, which would let a second
    // server share a port that is already taken.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_pre_routing_handler([&log](const httplib::Request& req, httplib::Response&) {
        log.Line(req.method + " " + req.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Anything but /cgi/u: the status with a one-line text body.
    httplib::Server::HandlerWithResponse not_found = [](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/cgi/u" && res.body.empty())
            res.set_content("error: " + std::to_string(res.status) + " " + req.path + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(not_found);
    server.Get("/cgi/u", [&options, &log, &gate](const httplib::Request& req, httplib::Response& res) {
        QueryParams params(req.params.begin(), req.params.end());
        FaultRule rule = sCurrentFaults(options, QueryOp(params), log);
        if (rule.stall_ms > 0)
            gate.Wait(rule.stall_ms);
        sDeliver(rule, ApplyFaults(rule, AnswerQuery(options.data_dir, params)), res, gate);
    });
}
