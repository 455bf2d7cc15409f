/*
 * Validates fault directives and turns them into the rule for one request. ParseFaultLines splits
 * each line into kind and argument and hands them to ParseFaultDirective, which checks the
 * operation, the value's presence and range, and escapes. ResolveFaults then folds the accepted
 * directives, in order, into a FaultRule for one operation. ResolveFaults converts values and
 * decodes escapes without checking them again, so it must only be given directives that passed
 * ParseFaultDirective.
 */
#include "faults.h"

#include <cstdlib>

namespace {

const char* const kOps[] = {"hi", "qu", "bird", "builds", "fix", "ent_jwt", "*"};
const char* const kKinds[] = {"status", "refuse", "empty", "raw", "stall", "chunk", "cut", "pause", "short", "huge", "crlf"};

bool sIsOp(const std::string& op)
{
    for (const char* o : kOps)
        if (op == o)
            return true;
    return false;
}

// A whole decimal number within [low, high].
bool sNumber(const std::string& text, long low, long high, long& value)
{
    // Digits only, at most nine, so signs and spaces fail ("-1", "+5") and 999999999 still fits a
    // 32-bit long before strtol.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    value = strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

int sHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool IsFaultKind(const std::string& kind)
{
    for (const char* k : kKinds)
        if (kind == k)
            return true;
    return false;
}

std::optional<std::string> DecodeEscapes(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape and makes the text malformed.
        if (++i >= text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // \x needs exactly two hex digits: "\x41" gives 'A', "\x4" fails. Skipping two here
            // plus the loop's ++i moves past both digits.
            int hi = i + 1 < text.size() ? sHexDigit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? sHexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

std::string ParseFaultDirective(const std::string& kind, const std::string& argument, FaultDirective& out)
{
    if (!IsFaultKind(kind))
        return "unknown fault '" + kind + "'";
    // Without '=', substr(0, npos) makes the whole argument the operation and the value empty:
    // "bird=500" gives op "bird" and value "500", "bird" gives op "bird" and no value.
    size_t eq = argument.find('=');
    out.kind = kind;
    out.op = argument.substr(0, eq);
    out.value = eq == std::string::npos ? "" : argument.substr(eq + 1);
    bool has_value = eq != std::string::npos;
    if (!sIsOp(out.op))
        return "unknown operation '" + out.op + "' (hi, qu, bird, builds, fix, ent_jwt or *)";
    long n = 0;
    // A missing value is an empty string, which sNumber rejects, so the numeric kinds all need
    // OP=VALUE.
    if (kind == "status" && !sNumber(out.value, 100, 599, n))
        return "status needs OP=CODE with CODE from 100 to 599";
    if (kind == "stall" && !sNumber(out.value, 0, kMaxStallMs, n))
        return "stall needs OP=MS with MS from 0 to " + std::to_string(kMaxStallMs);
    if (kind == "chunk" && !sNumber(out.value, 1, 1 << 20, n))
        return "chunk needs OP=BYTES with BYTES from 1 to 1048576";
    if (kind == "pause" && !sNumber(out.value, 0, kMaxStallMs, n))
        return "pause needs OP=MS with MS from 0 to " + std::to_string(kMaxStallMs);
    if (kind == "huge" && !sNumber(out.value, 1, kMaxHugeMiB, n))
        return "huge needs OP=MIB with MIB from 1 to " + std::to_string(kMaxHugeMiB);
    // Even an empty value counts here: "cut bird=" is refused because the '=' is present.
    if ((kind == "empty" || kind == "cut" || kind == "short" || kind == "crlf") && has_value)
        return kind + " takes no value";
    if (kind == "raw" && !has_value)
        return "raw needs OP=TEXT";
    // refuse may come without a value; an empty text decodes fine.
    if ((kind == "raw" || kind == "refuse") && !DecodeEscapes(out.value))
        return "bad escape in '" + out.value + "'";
    return "";
}

std::vector<FaultDirective> ParseFaultLines(const std::vector<std::string>& lines, std::vector<std::string>& errors)
{
    std::vector<FaultDirective> directives;
    for (const std::string& line : lines) {
        // Blank and whitespace-only lines are skipped without an error.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        size_t space = line.find_first_of(" \t", start);
        std::string kind = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        std::string argument;
        // The argument is everything after the first run of whitespace, trailing blanks included,
        // so they end up in the operation or value and usually fail its check.
        if (space != std::string::npos) {
            size_t arg = line.find_first_not_of(" \t", space);
            if (arg != std::string::npos)
                argument = line.substr(arg);
        }
        FaultDirective d;
        std::string error = ParseFaultDirective(kind, argument, d);
        if (error.empty())
            directives.push_back(d);
        else
            errors.push_back("faults: " + error + ": " + line);
    }
    return directives;
}

FaultRule ResolveFaults(const std::vector<FaultDirective>& directives, const std::string& op)
{
    FaultRule rule;
    for (const FaultDirective& d : directives) {
        // A "*" directive matches every operation; others only their own.
        if (d.op != "*" && d.op != op)
            continue;
        // Directives are applied in order and a later one of the same kind overwrites the earlier:
        // "status *=500" then "status bird=404" gives bird 404 and hi 500. Flags once set are
        // never cleared by later directives.
        if (d.kind == "status") {
            rule.status = atoi(d.value.c_str());
        } else if (d.kind == "refuse") {
            // refuse always ends its text with a newline; raw below is taken exactly as decoded.
            rule.body = d.value.empty() ? std::string("error: refused") : *DecodeEscapes(d.value);
            *rule.body += '\n';
        } else if (d.kind == "raw") {
            rule.body = *DecodeEscapes(d.value);
        } else if (d.kind == "empty") {
            rule.empty = true;
        } else if (d.kind == "stall") {
            rule.stall_ms = atol(d.value.c_str());
        } else if (d.kind == "chunk") {
            rule.chunk = static_cast<size_t>(atol(d.value.c_str()));
        } else if (d.kind == "cut") {
            rule.cut = true;
        } else if (d.kind == "pause") {
            rule.pause_ms = atol(d.value.c_str());
        } else if (d.kind == "short") {
            rule.short_body = true;
        } else if (d.kind == "huge") {
            rule.huge_mib = static_cast<size_t>(atol(d.value.c_str()));
        } else if (d.kind == "crlf") {
            rule.crlf = true;
        }
    }
    return rule;
}
