// The base of the module's entities: one instance (index) of one entity class
// (command) of a module, with the UEI exchanges on its options.
//
// Every operation that needs the module or its link returns aErrResource when
// the entity has no module or the module has no link. Link failures come
// through as they are (aErrConnection, aErrPacket for a bad module address,
// aErrTimeout when no reply came within 1000 ms); an error reply from the
// module returns the module's own error code.
#ifndef ZT_ENTITY_H
#define ZT_ENTITY_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aError.h"
#include "Link.h"
#include "aUEI.h"

namespace Halvorn::Zentrel {

class Module;
class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // Binds the entity to a module (not owned), a command and an index.
    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // A plain packet to the module: command byte, then length bytes (at most
    // 27).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes);
    // Waits up to 1000 ms for the first plain packet whose first *count data
    // bytes equal match, from any address, and copies its data bytes to
    // buffer (room for 28 needed); *count becomes its length.
    aErr receivePacket(const uint8_t* match, uint8_t* count, uint8_t* buffer);

    // Reads an option: a fresh value from the link's stream cache when there
    // is one (aErrStreamStale with the value when it was read before), else a
    // get exchange with the module. A uei of type byte carries a sub-index.
    // On success the uei takes the reply's value and type (type void when the
    // reply carried none). aErrParam for an option above 63.
    aErr getUEI(uint8_t option, uei& value);
    // A set exchange: the value by its type (a byte string for type bytes),
    // then the module's acknowledgement.
    aErr setUEI(uint8_t option, const uei& value);
    aErr setUEI(uint8_t option, uint8_t subIndex, const uei& value);
    // A set without a value: an action.
    aErr callUEI(uint8_t option);

    // Typed reads: the value goes to *out on aErrNone and aErrStreamStale;
    // aErrParam for a null out pointer; aErrSize when the reply does not carry
    // a value of this width.
    aErr getUEI8(uint8_t option, uint8_t* out);
    aErr getUEI8(uint8_t option, uint8_t subIndex, uint8_t* out);
    aErr getUEI16(uint8_t option, uint16_t* out);
    aErr getUEI16(uint8_t option, uint8_t subIndex, uint16_t* out);
    aErr getUEI32(uint8_t option, uint32_t* out);
    aErr getUEI32(uint8_t option, uint8_t subIndex, uint32_t* out);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subIndex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI16(uint8_t option, uint8_t subIndex, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subIndex, uint32_t value);

    // Sends a byte string (24 bytes a packet) and waits for the
    // acknowledgement. aErrParam for null bytes with a non-zero length.
    aErr setUEIBytes(uint8_t option, const uint8_t* bytes, uint64_t length);
    // Reads a byte string into buffer; *count says how many bytes arrived,
    // also when the call fails. aErrParam for a null buffer or count or a
    // capacity of 0; aErrMemory when the string does not fit (the bytes that
    // fitted stay); aErrTimeout when a part does not come (the parts must
    // come in sequence); aErrPacket for a malformed part.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* count);
    // Turns a byte count into an element count: aErrParam for a null count or
    // an element size of 0; 1 when the count is not a multiple of the size
    // (count unchanged); else 0.
    static aErr getUEIBytesCheck(uint64_t* count, uint64_t elementSize);

    // Waits up to 1000 ms for a 32-bit value the module sends for this option
    // on its own, sending nothing. The third argument has no effect.
    aErr awaitUEI32Val(uint8_t option, uint32_t* out, uint32_t unused = 0);
    // Discards the received packets of this option.
    aErr drainUEI(uint8_t option);

    // Streams of this entity (see Link.h): every option of it, values to the
    // link's cache only; enabled when non-zero.
    aErr setStreamEnabled(uint8_t enable);
    // Subscribes to (or unsubscribes from) one option's stream with a
    // callback run on the link's worker thread; option 0xFF covers all.
    aErr registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* ref);
    // The cached values of this entity, every option and sub-index.
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

protected:
    struct impl;
    std::unique_ptr<impl> m_impl;

private:
    aErr getValue(uint8_t option, const uei& request, uei& reply, bool* cached);
    aErr getTyped(uint8_t option, bool hasSubIndex, uint8_t subIndex, uint8_t type, uint32_t* out);
    // getTyped narrowed to the caller's width, writing only on success.
    template <typename T>
    aErr getNarrowed(uint8_t option, bool hasSubIndex, uint8_t subIndex, uint8_t type, T* out);
    aErr setExchange(uint8_t option, bool hasSubIndex, uint8_t subIndex, const uei& value);
};

}  // namespace Halvorn::Zentrel

#endif
