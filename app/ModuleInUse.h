// Why a USB module could not be opened, when the reason is another process:
// the updater never shares a module, so a module that some other program
// holds (or shares through its link server) is out of its reach, and the user
// is told who has it instead of a bare connection failure.
#ifndef ZT_MODULE_IN_USE_H
#define ZT_MODULE_IN_USE_H

#include <cstdint>
#include <string>

// Empty when the module with this serial number is free or not on USB.
// Otherwise the words "in use by another process", followed by
// " (link server at A.B.C.D:PORT)" when a link server on this host
// announces the module. Asks the module's USB interface once and, when it is
// held, looks for link servers (multicast discovery on loopback).
std::string _module_in_use(uint32_t serial);

#endif
