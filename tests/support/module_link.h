// A Module connected to a ModuleStandIn the way the updater connects one
// (link sharing off), over loopback TCP or the stand-in's pseudo-terminal.
#ifndef ZT_TESTS_MODULE_LINK_H
#define ZT_TESTS_MODULE_LINK_H

#include <memory>

#include "Module.h"
#include "module_stand_in.h"

// The link specifier that reaches the stand-in on its transport.
linkSpec StandInSpec(const ModuleStandIn& standIn, ModuleStandIn::Transport transport);
// A module at address 2, connected; null (with a test failure) when it
// cannot be.
std::unique_ptr<Halvorn::Zentrel::Module> ConnectToStandIn(const ModuleStandIn& standIn,
                                                          ModuleStandIn::Transport transport);

#endif
