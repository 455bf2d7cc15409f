// The update-server stand-in's answers to GET /cgi/u, read afresh from the
// data directory on every request.
#ifndef ZT_SIM_REPLIES_H
#define ZT_SIM_REPLIES_H

#include <map>
#include <string>

#include "faults.h"

struct ServerReply {
    int status = 200;
    std::string body;
};

using QueryParams = std::multimap<std::string, std::string>;

// The operation a query asks for ("" when op is missing).
std::string QueryOp(const QueryParams& params);
// The protocol answer, before any fault is applied.
ServerReply AnswerQuery(const std::string& dir, const QueryParams& params);
// The answer a fault rule turns it into (stalls and delivery faults aside).
ServerReply ApplyFaults(const FaultRule& rule, ServerReply reply);

#endif
