/*
 * Drives the module's I2C entity with plain packets instead of UEI exchanges. Each operation
 * builds a request starting with the entity index, sends it, and takes the first reply that starts
 * with cmdI2C and the expected echo bytes. exchange holds the shared send, match and status check;
 * read also checks the byte count in the reply before copying. The speed code is kept locally and
 * sent as the fourth byte of every read and write request.
 */
#include "I2CClass.h"

#include <cstring>

#include "aPacket.h"
#include "aUEI.h"

namespace Halvorn::Zentrel {

// A status byte with bit 7 set reports a failed transfer.
static const uint8_t kStatusError = 0x80;
// Reply header: command, index, bus address, byte count, status.
static const uint8_t kReplyHeader = 5;
// Sent where a read or write carries the bus address, so the pull-up reply is matched on the index
// and this value.
static const uint8_t kPullupRequest = 1;

void I2CClass::init(Module* module, uint8_t index)
{
    EntityClass::init(module, cmdI2C, index);
    // Rebinding resets the speed code.
    m_speed = 0;
}

aErr I2CClass::exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchCount,
                        uint8_t* reply, uint8_t* replyLength)
{
    aErr err = sendPacket(cmdI2C, length, request);
    if (err != aErrNone)
        return err;
    // The match prefix: the command byte, then the caller's match bytes.
    uint8_t leading[aPACKET_MAX_DATA];
    leading[0] = cmdI2C;
    memcpy(leading + 1, match, matchCount);
    *replyLength = static_cast<uint8_t>(matchCount + 1);
    err = receivePacket(leading, replyLength, reply);
    if (err != aErrNone)
        return err;
    // A reply needs at least 5 bytes, because the status sits at reply[4].
    if (*replyLength <= 4)
        return aErrPacket;
    if (reply[4] & kStatusError) {
        // A failure flagged without a code is still a failure.
        const uint8_t code = reply[4] & static_cast<uint8_t>(~kStatusError);
        // For example, a status of 0x85 returns error code 5, and a bare 0x80 returns aErrUnknown.
        return code ? static_cast<aErr>(code) : aErrUnknown;
    }
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer)
{
    if (length > I2C_MAX_TRANSFER)
        return aErrSize;
    if (!buffer && length)
        return aErrParam;
    // The low bit of the bus address is set for a read; the first two request bytes double as the
    // reply match.
    const uint8_t request[] = {getIndex(), static_cast<uint8_t>(address | 1), length, m_speed};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = exchange(request, sizeof(request), request, 2, reply, &replyLength);
    if (err != aErrNone)
        return err;
    const uint8_t got = reply[3];
    // The announced count must fit both the request and the received data. A 10-byte reply holds
    // at most 5 data bytes after the 5-byte header.
    if (got > length || got > replyLength - kReplyHeader)
        return aErrPacket;
    if (got)
        memcpy(buffer, reply + kReplyHeader, got);
    // A short read still copies what came and then reports aErrSize.
    return got < length ? aErrSize : aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* bytes)
{
    if (length > I2C_MAX_TRANSFER)
        return aErrSize;
    if (!bytes && length)
        return aErrParam;
    // Four header bytes plus at most 23 data bytes: 27, the largest plain packet.
    uint8_t request[4 + I2C_MAX_TRANSFER] = {getIndex(), address, length, m_speed};
    if (length)
        memcpy(request + 4, bytes, length);
    // The reply starts with the index, the bus address and a count of 0.
    const uint8_t match[] = {getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return exchange(request, static_cast<uint8_t>(4 + length), match, sizeof(match), reply, &replyLength);
}

aErr I2CClass::setPullup(bool enable)
{
    const uint8_t request[] = {getIndex(), kPullupRequest, static_cast<uint8_t>(enable ? 1 : 0)};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return exchange(request, sizeof(request), request, 2, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed)
{
    // Codes 0 to 3 only; nothing is sent until the next read or write.
    if (speed > 3)
        return aErrParam;
    m_speed = speed;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* speed)
{
    if (!speed)
        return aErrParam;
    *speed = m_speed;
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
