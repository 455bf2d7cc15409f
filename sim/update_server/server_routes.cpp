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

void sDeliver(const FaultRule& rule, const ServerReply& reply, httplib::Response& res, StallGate& gate)
{
    res.status = reply.status;
    auto body = std::make_shared<std::string>(reply.body);
    if (rule.cut) {
        // Announce the whole body, send half of it, then drop the connection.
        size_t announced = std::max<size_t>(body->size(), 2);
        size_t half = body->size() / 2;
        res.set_content_provider(announced, "text/plain", [body, half](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= half)
                return false;
            sink.write(body->data() + offset, half - offset);
            return true;
        });
    } else if (rule.chunk) {
        size_t chunk = rule.chunk;
        res.set_chunked_content_provider("text/plain", [body, chunk, &gate](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            if (offset > 0)
                gate.Wait(kChunkPauseMs);
            sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
            return true;
        });
    } else {
        res.set_content(*body, "text/plain");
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
