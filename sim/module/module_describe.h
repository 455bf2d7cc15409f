// Short readable descriptions of packets for the module's packet log.
#ifndef ZT_SIM_MODULE_DESCRIBE_H
#define ZT_SIM_MODULE_DESCRIBE_H

#include <string>

#include "module_wire.h"

namespace ztmod {

// A packet from the host ("system get 9 serial-number").
std::string DescribeRequest(const Packet& p);
// A packet the module sends ("system 9 = 0x40F5849A").
std::string DescribeReply(const Packet& p);
// Name of a system entity option, or "" when it has none.
const char* SystemOptionName(unsigned option);

}  // namespace ztmod

#endif
