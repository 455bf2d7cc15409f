// Tests that multicast or broadcast run inside a private network namespace
// of their own (scripts/netns-run), never on the host's network.
//
//   TEST(Discovery, FindsTheResponder)
//   {
//       ZT_IN_PRIVATE_NETWORK();                   // or ZT_IN_LOOPBACK_ONLY_NETWORK()
//       ... // runs in a fresh namespace: lo up, v0 at 10.77.0.1/24, no eth0
//   }
//
// Outside, the macro runs this one test again as a child program through the
// runner and takes over its outcome (passed, failed with the child's output,
// or skipped with its reason), then returns. Inside, it returns to the test
// body. When no namespace can be made (not root, no user namespaces) the
// test is skipped with the runner's reason; it never runs outside.
#ifndef ZT_TESTS_PRIVATE_NETWORK_H
#define ZT_TESTS_PRIVATE_NETWORK_H

#include <gtest/gtest.h>

#include <string>

enum class PrivateNetworkKind {
    Veth,          // lo and the veth pair v0/v1, v0 at PrivateNetwork_Address()
    LoopbackOnly,  // lo only
};

struct PrivateNetworkOutcome {
    bool run_here = false;  // we are inside: run the test body
    bool skipped = false;   // no namespace, or the test skipped itself inside
    bool passed = false;
    std::string report;     // the reason for a skip, the child's output on failure
};

// Runs the current test inside a namespace of the given kind, or says that
// this process already is that test inside one.
PrivateNetworkOutcome PrivateNetwork_RunCurrentTest(PrivateNetworkKind kind, int timeout_ms = 60000);

// The address of v0 inside a Veth namespace ("10.77.0.1"), "" elsewhere.
std::string PrivateNetwork_Address();

// The path of scripts/netns-run.
std::string PrivateNetwork_Runner();

#define ZT_IN_PRIVATE_NETWORK_OF_KIND(kind)                                                    \
    do {                                                                                       \
        PrivateNetworkOutcome zt_outcome_ = PrivateNetwork_RunCurrentTest(kind);               \
        if (!zt_outcome_.run_here) {                                                           \
            if (zt_outcome_.skipped) GTEST_SKIP() << zt_outcome_.report;                       \
            if (!zt_outcome_.passed) ADD_FAILURE() << "inside the private network:\n"          \
                                                   << zt_outcome_.report;                      \
            return;                                                                            \
        }                                                                                      \
    } while (0)

#define ZT_IN_PRIVATE_NETWORK() ZT_IN_PRIVATE_NETWORK_OF_KIND(PrivateNetworkKind::Veth)
#define ZT_IN_LOOPBACK_ONLY_NETWORK() ZT_IN_PRIVATE_NETWORK_OF_KIND(PrivateNetworkKind::LoopbackOnly)

#endif
