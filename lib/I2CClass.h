// The I2C bus entity of a module (command 8): reads and writes of up to 23
// bytes on a bus address, and the bus pull-ups, as plain packets.
#ifndef ZT_I2CCLASS_H
#define ZT_I2CCLASS_H

#include <cstdint>

#include "Entity.h"

namespace Halvorn::Zentrel {

// Most bytes one I2C read or write moves.
#define I2C_MAX_TRANSFER 23

class I2CClass : public EntityClass {
public:
    // Binds the entity and sets the speed code to 0.
    void init(Module* module, uint8_t index);

    // Reads length bytes (at most 23) from the bus address into buffer.
    // aErrSize for more than 23 (nothing is sent); aErrPacket for a reply of
    // 4 bytes or fewer, or one that announces more bytes than it carries or
    // than were asked for; the module's status for a failed transfer;
    // aErrSize when fewer bytes than asked for came (they are copied).
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    // Writes length bytes (at most 23) to the bus address.
    aErr write(uint8_t address, uint8_t length, const uint8_t* bytes);
    aErr setPullup(bool enable);
    // Speed code 0 to 3, sent with every read and write; aErrParam above 3
    // (the speed is kept). Nothing is sent.
    aErr setSpeed(uint8_t speed);
    // Always 0; aErrParam for null.
    aErr getSpeed(uint8_t* speed);

private:
    // Sends the request and takes the first reply starting with command 8 and
    // the match bytes; checks its length and status.
    aErr exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchCount,
                  uint8_t* reply, uint8_t* replyLength);

    uint8_t m_speed = 0;
};

}  // namespace Halvorn::Zentrel

#endif
