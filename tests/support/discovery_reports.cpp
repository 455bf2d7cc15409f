#include "discovery_reports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

bool Reports::Found(const linkSpec* spec, bool* count, void* context)
{
    auto* self = static_cast<Reports*>(context);
    if (*count)
        self->given_count_false = false;
    self->specs.push_back(*spec);
    *count = !self->count_if || self->count_if(*spec);
    return self->stop_after == 0 || self->specs.size() < self->stop_after;
}

uint32_t Ipv4(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

long Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}
