// A fixed ring of N slots handed from exactly one producer thread to exactly
// one consumer thread without a lock. It holds at most N - 1 elements: push
// fails (and leaves its argument alone) when the ring is full, pop fails when
// it is empty. Elements are moved in and out; what is left in the ring when
// it is destroyed is destroyed with it.
#ifndef ZT_LOCKLESSQUEUE_SPSC_H
#define ZT_LOCKLESSQUEUE_SPSC_H

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace Halvorn {

template <typename T, uint16_t N>
class LocklessQueue_SPSC {
    static_assert(N >= 2, "a ring needs two slots to hold one element");

public:
    // Producer only.
    bool push(T& element)
    {
        const uint16_t next = sNext(m_write.load(std::memory_order_relaxed));
        if (next == m_read.load(std::memory_order_acquire))
            return false;
        m_slots[next] = std::move(element);
        m_write.store(next, std::memory_order_release);
        return true;
    }
    // Consumer only.
    bool pop(T& element)
    {
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire))
            return false;
        const uint16_t next = sNext(read);
        element = std::move(m_slots[next]);
        m_slots[next] = T();
        m_read.store(next, std::memory_order_release);
        return true;
    }
    // Either side; a snapshot.
    bool empty() const { return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire); }
    static constexpr uint16_t capacity() { return N - 1; }

private:
    static uint16_t sNext(uint16_t index) { return static_cast<uint16_t>(index + 1 == N ? 0 : index + 1); }

    std::array<T, N> m_slots{};
    std::atomic<uint16_t> m_write{0};  // the slot last written
    std::atomic<uint16_t> m_read{0};   // the slot last read
};

}  // namespace Halvorn

#endif
