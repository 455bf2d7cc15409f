// Bounded waits of the stand-in (stalls, pauses between chunks) that end at
// once when the server shuts down.
#ifndef ZT_SIM_STALL_GATE_H
#define ZT_SIM_STALL_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

class StallGate {
public:
    // Waits ms milliseconds, or less when Open() is called meanwhile.
    void Wait(long ms)
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return open_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

#endif
