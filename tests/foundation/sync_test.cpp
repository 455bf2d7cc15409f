/*
 * Checks the mutex, thread and time wrappers: mutex name limits, refusal of null handles, TryLock
 * from the owner and from another thread, and the mapping from system error numbers to aErr codes.
 * It also checks that a lock prevents lost updates and that thread destroy joins. Finally it
 * checks how long sleeps are split for usleep and how the two millisecond clocks relate.
 * Cross-thread checks pass a plain struct as the thread argument and read it after
 * aThread_Destroy, which returns only once the procedure has ended.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "unix_mutex.h"
#include "unix_thread.h"
#include "unix_time.h"

namespace {

TEST(Mutex, NamesUpTo255Characters)
{
    const std::string n255(255, 'm');
    const std::string n256(256, 'm');
    const std::string n1000(1000, 'm');
    struct Case {
        const char* name;
        bool made;
        const char* identifier;
    };
    // A null name and an empty name both yield an empty identifier. 255 characters is the longest
    // name accepted; at 256 or more, Create returns null.
    const Case cases[] = {
        {nullptr, true, ""},
        {"", true, ""},
        {"link table", true, "link table"},
        {n255.c_str(), true, n255.c_str()},
        {n256.c_str(), false, nullptr},
        {n1000.c_str(), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? std::to_string(strlen(c.name)) + " characters" : "no name");
        aMutex* mutex = aMutex_Create(c.name);
        EXPECT_EQ(mutex != nullptr, c.made);
        if (!mutex)
            continue;
        EXPECT_STREQ(aMutex_Identifier(mutex), c.identifier);
        // Destroy takes the handle's address so it can also null the caller's pointer, checked
        // next.
        EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
        EXPECT_EQ(mutex, nullptr);
    }
}

TEST(Mutex, NullIsRefusedEverywhere)
{
    aMutex* none = nullptr;
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    // A pointer to a null handle and a null pointer-to-handle are both refused.
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Identifier(nullptr), nullptr);
}

// Carries the mutex into the other thread and its TryLock result back out.
struct TryLockResult {
    aMutex* mutex;
    aErr result;
};

void* tryLockElsewhere(void* arg)
{
    auto* t = static_cast<TryLockResult*>(arg);
    t->result = aMutex_TryLock(t->mutex);
    // Releasing after a successful TryLock leaves the mutex free, so the test thread's own TryLock
    // afterwards still succeeds.
    if (t->result == aErrNone)
        aMutex_Unlock(t->mutex);
    return nullptr;
}

aErr tryLockFromAnotherThread(aMutex* mutex)
{
    // aErrUnknown is the start value, so a procedure that never ran cannot pass for aErrNone or
    // aErrBusy.
    TryLockResult t{mutex, aErrUnknown};
    aThread* thread = aThread_Create(tryLockElsewhere, &t);
    EXPECT_NE(thread, nullptr);
    // Destroy returns only after the procedure has finished, so t, on this stack frame, holds the
    // final result when it is read next.
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    return t.result;
}

TEST(Mutex, LockTryLockUnlock)
{
    aMutex* mutex = aMutex_Create("state");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(aMutex_Lock(mutex), aErrNone);
    // TryLock by the owner is refused too, so the mutex does not nest for the thread holding it.
    EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy) << "held, even by this thread";
    EXPECT_EQ(tryLockFromAnotherThread(mutex), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(tryLockFromAnotherThread(mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, SystemResultsMapToCodes)
{
    struct Case {
        aMutexCall call;
        int result;
        aErr code;
    };
    // The same error number maps differently per call. EBUSY is aErrBusy for destroy and try-lock
    // but aErrUnknown for lock and unlock. EDEADLK is aErrDuplicate only for lock, EPERM is
    // aErrPermission only for unlock, and EAGAIN is aErrResource only for destroy. EINVAL is
    // aErrParam for all four, and any number not listed for a call gives aErrUnknown.
    const Case cases[] = {
        {aMutexCallDestroy, 0, aErrNone},         {aMutexCallDestroy, EAGAIN, aErrResource},
        {aMutexCallDestroy, EBUSY, aErrBusy},     {aMutexCallDestroy, EINVAL, aErrParam},
        {aMutexCallDestroy, EDEADLK, aErrUnknown}, {aMutexCallDestroy, EPERM, aErrUnknown},
        {aMutexCallLock, 0, aErrNone},            {aMutexCallLock, EINVAL, aErrParam},
        {aMutexCallLock, EDEADLK, aErrDuplicate}, {aMutexCallLock, EAGAIN, aErrUnknown},
        {aMutexCallLock, EBUSY, aErrUnknown},     {aMutexCallLock, EPERM, aErrUnknown},
        {aMutexCallTryLock, 0, aErrNone},         {aMutexCallTryLock, EBUSY, aErrBusy},
        {aMutexCallTryLock, EINVAL, aErrParam},   {aMutexCallTryLock, EAGAIN, aErrUnknown},
        {aMutexCallTryLock, EDEADLK, aErrUnknown},
        {aMutexCallUnlock, 0, aErrNone},          {aMutexCallUnlock, EINVAL, aErrParam},
        {aMutexCallUnlock, EPERM, aErrPermission}, {aMutexCallUnlock, EBUSY, aErrUnknown},
        {aMutexCallUnlock, EDEADLK, aErrUnknown}, {aMutexCallUnlock, ENOMEM, aErrUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aMutex_ResultCode(c.call, c.result), c.code) << "call " << c.call << " result " << c.result;
}

struct Counter {
    aMutex* mutex;
    long value;
};

void* countUp(void* arg)
{
    auto* c = static_cast<Counter*>(arg);
    for (int i = 0; i < 20000; ++i) {
        aMutex_Lock(c->mutex);
        // The read and the write are split, with a yield between them now and then. Without the
        // lock, another thread could write in between and an increment would be lost.
        long v = c->value;
        if (i % 1000 == 0)
            aThread_Yield();  // widen the window a lost update would need
        c->value = v + 1;
        aMutex_Unlock(c->mutex);
    }
    return arg;
}

TEST(Thread, LockedCountersDoNotLoseUpdates)
{
    Counter counter{aMutex_Create("counter"), 0};
    ASSERT_NE(counter.mutex, nullptr);
    std::vector<aThread*> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(aThread_Create(countUp, &counter));
    // Destroy joins each thread, so all 3 × 20000 increments are done before the total, 60000, is
    // checked.
    for (aThread*& t : threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(aThread_Destroy(&t), 0);
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(counter.value, 60000);
    EXPECT_EQ(aMutex_Destroy(&counter.mutex), aErrNone);
}

void* slowFinish(void* arg)
{
    // The sleep makes the write come well after Create returns, so done is 7 only if Destroy
    // waited for the procedure.
    aTime_MSSleep(30);
    *static_cast<int*>(arg) = 7;
    return nullptr;
}

TEST(Thread, DestroyWaitsForTheProcedure)
{
    int done = 0;
    aThread* thread = aThread_Create(slowFinish, &done);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    EXPECT_EQ(done, 7);
    EXPECT_EQ(thread, nullptr);
    // Destroy on a pointer it has already nulled, or on a null pointer, returns EINVAL; Create
    // with no procedure returns null.
    EXPECT_EQ(aThread_Destroy(&thread), EINVAL);
    EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
    EXPECT_EQ(aThread_Create(nullptr, &done), nullptr);
}

std::vector<uint32_t> piecesFor(uint64_t ms)
{
    std::vector<uint32_t> pieces;
    // Milliseconds become microseconds. Each osSleepPiece call returns the next piece and takes it
    // off remaining, and a returned 0 ends the loop.
    uint64_t remaining = ms * 1000;
    while (uint32_t piece = osSleepPiece(&remaining))
        pieces.push_back(piece);
    EXPECT_EQ(remaining, 0u);
    return pieces;
}

TEST(Time, SleepsInPiecesUsleepAccepts)
{
    struct Case {
        uint64_t ms;
        std::vector<uint32_t> pieces;
    };
    // Each piece stays below 1,000,000 microseconds, which usleep accepts. For example, 2500 ms is
    // 2,500,000 µs, taken as 999999, 999999 and the rest, 500002. A null remaining pointer gives
    // 0.
    const Case cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(piecesFor(c.ms), c.pieces) << c.ms << " ms";
    EXPECT_EQ(osSleepPiece(nullptr), 0u);
}

TEST(Time, SleepAndClock)
{
    using namespace std::chrono;
    EXPECT_EQ(aTime_MSSleep(0), aErrNone);
    auto start = steady_clock::now();
    EXPECT_EQ(aTime_MSSleep(20), aErrNone);
    EXPECT_GE(steady_clock::now() - start, milliseconds(20));

    auto wallMs = [] {
        return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    };
    uint64_t before = wallMs();
    // GetMSTicks is wall-clock milliseconds since the epoch, so it must fall between two
    // system_clock reads taken around it.
    uint64_t ticks = aTime_GetMSTicks();
    uint64_t after = wallMs();
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);

    // The monotonic clock is the steady clock in milliseconds.
    auto steadyMs = [] {
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    before = steadyMs();
    const uint64_t first = aTime_GetMonotonicMS();
    EXPECT_EQ(aTime_MSSleep(20), aErrNone);
    const uint64_t second = aTime_GetMonotonicMS();
    after = steadyMs();
    EXPECT_LE(before, first);
    // The monotonic clock must advance by at least the 20 ms slept. Both readings must also lie
    // within the steady_clock reads taken before and after.
    EXPECT_GE(second - first, 20u);
    EXPECT_LE(second, after);
}

}  // namespace
