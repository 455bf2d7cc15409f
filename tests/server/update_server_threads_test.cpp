// Update server requests from several threads at once, as the download
// worker makes them: every call is self-contained. (Not under tests/threaded:
// ThreadSanitizer cannot see cpp-httplib's own locking in the stand-in.)
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "UpdateServerRequest.h"
#include "update_server_data.h"
#include "update_server_stand_in.h"

namespace {

TEST(UpdateServerThreads, ConcurrentRequestsEachGetTheirOwnAnswer)
{
    UpdateServerStandIn server;
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i) {
        uint32_t serial = 0x10000000u + i;
        std::string build = std::to_string(100 + i);
        UpdateServerData::WriteDevice(server.dir(), serial, build, "1." + std::to_string(i) + ".0");
        UpdateServerData::WriteBuilds(server.dir(), serial, {{build, "1." + std::to_string(i) + ".0"}});
        UpdateServerData::WriteBird(server.dir(), serial, 100 + i, std::vector<uint8_t>(1000 + i, uint8_t(i)));
    }
    TraceCapture trace(DEBUG_ServerComm);  // the trace is written from every thread
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            uint32_t serial = 0x10000000u + i;
            for (int round = 0; round < 5; ++round) {
                std::string build, version, data;
                if (!UpdateServerRequest::QueryBuild(serial, build, version, server.url().c_str()) ||
                    !UpdateServerRequest::GetBuild(serial, version.c_str(), build.c_str(), data, server.url().c_str(),
                                                   false))
                    continue;
                size_t length = 0;
                unsigned char* bytes = UpdateServerRequest::base64_decode(data.c_str(), data.size(), &length);
                bool same = bytes && length == size_t(1000 + i);
                for (size_t k = 0; same && k < length; ++k)
                    same = bytes[k] == uint8_t(i);
                free(bytes);
                good[i] += same ? 1 : 0;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(good[i], 5) << "thread " << i;
    if (HasFailure())
        ADD_FAILURE() << trace.Text();
}

}  // namespace
