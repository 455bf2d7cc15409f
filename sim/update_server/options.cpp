/*
 * Turns the command line into ServerOptions. Each argument must be --name or --name=value; without
 * '=' the next argument is taken as the value. Names that are fault kinds go through
 * ParseFaultDirective and are kept in command-line order; the rest set plain fields, a repeated
 * option overwriting the earlier one. Checks that span several options run after the loop.
 */
#include "options.h"

#include <cstdlib>

const char* const kUsage =
    "Usage: zt-update-server --data DIR [--port N] [--log FILE] [fault options]\n"
    "       zt-update-server --make-sample DIR\n"
    "\n"
    "Stand-in for the Zentrel update server. Answers GET /cgi/u (op = hi, qu,\n"
    "bird, builds, fix, ent_jwt) on 127.0.0.1 from a data directory, and prints\n"
    "\"listening on http://127.0.0.1:PORT/cgi/u\" once it accepts connections.\n"
    "Stops on SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --data DIR          data directory (layout in sim/update_server/README.md)\n"
    "  --port N            port to listen on; 0 (default) picks a free one\n"
    "  --log FILE          append one line per request to FILE (default: stderr)\n"
    "  --cert FILE --key FILE\n"
    "                      serve HTTPS with this PEM certificate and key\n"
    "  --make-sample DIR   write a sample data directory and exit\n"
    "  --help              this text\n"
    "\n"
    "Fault options (OP is hi, qu, bird, builds, fix, ent_jwt, or * for all):\n"
    "  --status OP=CODE    answer with HTTP status CODE\n"
    "  --refuse OP[=TEXT]  answer 200 with TEXT (default \"error: refused\")\n"
    "  --empty OP          answer 200 with \"ok\" and no data line\n"
    "  --raw OP=TEXT       answer with TEXT verbatim (escapes \\n \\r \\t \\\\ \\xHH)\n"
    "  --stall OP=MS       wait MS milliseconds (at most 600000) before answering\n"
    "  --chunk OP=BYTES    send the body in chunks of BYTES, 20 ms apart\n"
    "  --cut OP            send half the body, then drop the connection\n"
    "  --pause OP=MS       send the headers and half the body, wait MS milliseconds\n"
    "                      (at most 600000), then send the rest\n"
    "  --short OP          send half the body without a length, then close the\n"
    "                      connection as if the body were whole\n"
    "  --huge OP=MIB       pad the body with 'A' to MIB mebibytes (1 to 4096)\n"
    "  --crlf OP           end every line of the reply with \\r\\n\n"
    "The same directives, one per line without the dashes (\"status bird=500\"),\n"
    "are read from DIR/faults on every request; they apply after the options.\n";

namespace {

bool sPort(const std::string& text, int& port)
{
    // Five digits at most and digits only, so atoi cannot overflow; "65536" fails the range check,
    // while "0" passes and leaves the choice of port to the server.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = atoi(text.c_str());
    return port <= 65535;
}

}  // namespace

std::string ParseServerOptions(int argc, char** argv, ServerOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // rfind at position 0 is a prefix test: only words starting with "--" are options.
        if (word.rfind("--", 0) != 0)
            return "unexpected argument '" + word + "'";
        std::string name = word.substr(2);
        std::string value;
        bool has_value = false;
        // "--port=8080" carries its value inline; "--data=" gives an empty value and does not
        // consume the next argument.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        // help takes no argument; anything after '=' in "--help=x" is ignored.
        if (name == "help") {
            options.help = true;
            continue;
        }
        bool known = name == "data" || name == "port" || name == "log" || name == "cert" || name == "key" ||
                     name == "make-sample" || IsFaultKind(name);
        if (!known)
            return "unknown option '--" + name + "'";
        // The next argument is taken as is, even when it starts with "--": "--data --port" sets
        // the data directory to "--port".
        if (!has_value) {
            if (i + 1 >= argc)
                return "option '--" + name + "' needs an argument";
            value = argv[++i];
        }
        if (name == "data") {
            options.data_dir = value;
        } else if (name == "port") {
            if (!sPort(value, options.port))
                return "bad port '" + value + "'";
        } else if (name == "log") {
            options.log_path = value;
        } else if (name == "cert") {
            options.cert_path = value;
        } else if (name == "key") {
            options.key_path = value;
        } else if (name == "make-sample") {
            options.sample_dir = value;
        } else {
            FaultDirective d;
            std::string error = ParseFaultDirective(name, value, d);
            if (!error.empty())
                return "--" + name + ": " + error;
            options.faults.push_back(d);
        }
    }
    // Help and sample creation need no data directory, so the remaining checks are skipped for
    // them.
    if (options.help || !options.sample_dir.empty())
        return "";
    if (options.data_dir.empty())
        return "--data DIR is required";
    // Certificate and key must be given together or not at all.
    if (options.cert_path.empty() != options.key_path.empty())
        return "--cert and --key go together";
    return "";
}
