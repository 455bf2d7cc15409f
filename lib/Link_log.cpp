// A link's packet log to a file: the engine records every packet in its log
// ring, and a logger thread drains the ring into the file, one line per record:
//   "<length> > 0x4 0x3 0x3 0x49 0x20 \r\n"   a packet sent
//   "<length> < 0x4 0x4 0x3 0x8 0x0 0x13 \r\n" a packet received
//   "6 < START\0\r\n"                          a text record, byte for byte
#include <string>

#include "Link.h"
#include "Link_impl.h"
#include "unix_time.h"

namespace Halvorn::Zentrel {

// Pause of the drain when the ring is empty.
static const uint64_t kLogIdleMS = 5;
// Room for the longest record the ring can hold (its length is one byte).
static const uint32_t kLogRecordRoom = 256;

static const char kStartText[] = "START";

void Link::impl::readDebugBuffer(aFile* file, uint32_t linkID)
{
    uint8_t record[kLogRecordRoom];
    uint8_t tag = 0;
    uint32_t length = sizeof(record);
    if (aLink_PacketDebug_Read(static_cast<aLinkRef>(linkID), &tag, &length, record) != aErrNone) {
        aTime_MSSleep(kLogIdleMS);
        return;
    }
    std::string line = std::to_string(length) + (tag == aPACKETLOG_TAG_SENT ? " > " : " < ");
    char hex[8];
    for (uint32_t i = 0; i < length; i++) {
        if (tag == aPACKETLOG_TAG_TEXT) {
            line.push_back(static_cast<char>(record[i]));
        } else {
            snprintf(hex, sizeof(hex), "0x%X ", record[i]);
            line += hex;
        }
    }
    line += "\r\n";
    aFile_Write(file, line.data(), line.size(), nullptr);
}

void Link::impl::stopLogger()
{
    if (logger)
        aLogger_Destroy(&logger);
    logger = nullptr;
}

aErr Link::enablePacketLog(const char* path)
{
    if (!m_impl || !m_impl->linkID)
        return aErrConfiguration;
    if (!path)
        return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkID);
    if (err != aErrNone)
        return err;
    // A logger made for an earlier engine link would drain nothing.
    if (m_impl->logger && m_impl->logger->argument != static_cast<uint32_t>(m_impl->linkID))
        m_impl->stopLogger();
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(static_cast<uint32_t>(m_impl->linkID), Link::impl::readDebugBuffer, path);
        if (!m_impl->logger)
            return aErrIO;
    }
    err = aLogger_Enable(m_impl->logger);
    if (err == aErrNone)
        aLink_PacketDebug_Write(m_impl->linkID, aPACKETLOG_TAG_TEXT, sizeof(kStartText),
                                reinterpret_cast<const uint8_t*>(kStartText));
    return err;
}

aErr Link::disablePacketLog()
{
    if (!m_impl || !m_impl->linkID)
        return aErrConfiguration;
    aLink_PacketDebug_Disable(m_impl->linkID);
    if (m_impl->logger)
        return aLogger_Disable(m_impl->logger);
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
