// The logger thread: drains into a file opened for appending while enabled,
// stops and joins on disable, and ignores a disable from its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "aLink.h"
#include "platform_scratch.h"

namespace {

using namespace std::chrono_literals;

// Shared between the test and the logger thread, hence atomics; selfDisable stays -1 until the
// drain has disabled its own logger.
struct DrainState {
    std::atomic<int> calls{0};
    std::atomic<aLogger*> self{nullptr};
    std::atomic<int> selfDisable{-1};
};
DrainState gState;

// Writes only on its first three calls, so the file ends with exactly three lines however often
// the logger thread calls it.
void CountingDrain(aFile* file, uint32_t argument)
{
    const int call = ++gState.calls;
    if (call <= 3)
        aFile_Printf(file, "%u:%d\n", argument, call);
    // Disabling from the logger's own thread must neither deadlock nor stop it.
    if (call == 2 && gState.self.load())
        gState.selfDisable = aLogger_Disable(gState.self.load());
    std::this_thread::sleep_for(1ms);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Logger, DrainsIntoTheFileUntilDisabled)
{
    ScratchDir dir;
    const std::string path = (dir / "log.txt");
    {
        // Existing content that must survive, so the expected text begins with "before\n" only if
        // the logger appends.
        std::ofstream existing(path);
        existing << "before\n";
    }
    aLogger* logger = aLogger_Create(42, CountingDrain, path.c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_TRUE(aVALIDLOGGER(logger));
    gState.self = logger;
    EXPECT_EQ(gState.calls.load(), 0) << "nothing runs before it is enabled";
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // Enabling an already running logger also succeeds.
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Five calls prove the thread kept draining after the disable it made from its own thread on
    // call 2.
    while (gState.calls.load() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(gState.calls.load(), 5) << "still running after a disable from its own thread";
    EXPECT_EQ(gState.selfDisable.load(), aErrNone);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    const int stopped = gState.calls.load();
    // Disable has joined the thread, so the count stays fixed through this pause.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gState.calls.load(), stopped);
    // Unbuffered: everything is in the file before the logger is destroyed.
    EXPECT_EQ(ReadAll(path), "before\n42:1\n42:2\n42:3\n");
    // Cleared so the global holds no pointer to the destroyed logger.
    gState.self = nullptr;
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    // The first destroy set the handle to null, so a second is refused.
    EXPECT_EQ(aLogger_Destroy(&logger), aErrParam);
}

TEST(Logger, RefusesWhatItCannotUse)
{
    ScratchDir dir;
    // Creation fails when the file cannot be opened, the drain is null or the path is null.
    EXPECT_EQ(aLogger_Create(1, CountingDrain, (dir / "no/such/dir/log.txt").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, nullptr, (dir / "log.txt").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, CountingDrain, nullptr), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
}

}  // namespace
