// The shared library is made of the core and object-layer archives, linked
// whole; this file only gives the target a source of its own.
