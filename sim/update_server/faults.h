// Fault injection of the update-server stand-in. A directive names a kind, an
// operation (hi, qu, bird, builds, fix, ent_jwt, or * for all) and a value:
//
//   status OP=CODE   answer with HTTP status CODE
//   refuse OP[=TEXT] answer 200 with TEXT (default "error: refused") instead of "ok"
//   empty OP         answer 200 with "ok" and no data line
//   raw OP=TEXT      answer with TEXT verbatim (escapes \n \r \t \\ \xHH)
//   stall OP=MS      wait MS milliseconds before answering (at most 600000)
//   chunk OP=BYTES   send the body in chunks of BYTES, 20 ms apart
//   cut OP           send the headers and half the body, then drop the connection
//   pause OP=MS      send the headers and half the body, wait MS milliseconds
//                    (at most 600000), then send the rest
//   short OP         send half the body without announcing a length, then
//                    close the connection as if the body were complete
//   huge OP=MIB      pad the body to MIB mebibytes (1 to 4096) with 'A'
//                    characters after the reply, made as they are sent
//   crlf OP          end every line of the reply with "\r\n"
//
// The same directives come from the command line (--status OP=CODE, ...) and,
// one per line, from the faults file of the data directory.
#ifndef ZT_SIM_FAULTS_H
#define ZT_SIM_FAULTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct FaultDirective {
    std::string kind;
    std::string op;
    std::string value;
};

// What one request gets: every directive for its operation or for "*",
// applied in order (later ones win).
struct FaultRule {
    int status = 0;
    std::optional<std::string> body;  // from raw or refuse
    bool empty = false;
    long stall_ms = 0;
    size_t chunk = 0;
    bool cut = false;
    long pause_ms = 0;
    bool short_body = false;
    size_t huge_mib = 0;
    bool crlf = false;
};

constexpr long kMaxStallMs = 600000;
constexpr long kChunkPauseMs = 20;
constexpr long kMaxHugeMiB = 4096;

// Parses "OP=VALUE" (or "OP") for kind. Returns an error text, empty when fine.
std::string ParseFaultDirective(const std::string& kind, const std::string& argument, FaultDirective& out);
// Parses "kind OP=VALUE" lines; malformed lines are described in errors.
std::vector<FaultDirective> ParseFaultLines(const std::vector<std::string>& lines, std::vector<std::string>& errors);
FaultRule ResolveFaults(const std::vector<FaultDirective>& directives, const std::string& op);
bool IsFaultKind(const std::string& kind);

// Decodes \n \r \t \\ \xHH; returns nullopt for a malformed escape.
std::optional<std::string> DecodeEscapes(const std::string& text);

#endif
