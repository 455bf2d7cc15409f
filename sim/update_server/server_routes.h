// Wires the stand-in's answers, faults and request log into an httplib server.
#ifndef ZT_SIM_SERVER_ROUTES_H
#define ZT_SIM_SERVER_ROUTES_H

#include <httplib.h>

#include "options.h"
#include "request_log.h"
#include "stall_gate.h"

// The references must outlive the server.
void InstallRoutes(httplib::Server& server, const ServerOptions& options, RequestLog& log, StallGate& gate);

#endif
