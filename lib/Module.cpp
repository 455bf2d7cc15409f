/*
 * Wraps one Link that the Module creates and owns, speaking to one module address on it. The Link
 * is allocated without exceptions, so each method checks it and returns an error code instead of
 * using a null link. Each connect path ends in _autoNetwork, which in networking mode asks the
 * link for the module's address and adopts it. Queries send one packet and take the reply whose
 * leading bytes match the command and part of the request.
 */
#include "Module.h"

#include <cstring>
#include <new>

#include "aUEI.h"
#include "unix_time.h"

namespace Halvorn::Zentrel {

// Command of the module queries, and their sub-commands.
static const uint8_t kQueryCommand = 0x49;
static const uint8_t kQueryBuild = 0xFF;
static const uint8_t kQueryUEI = 0x01;
static const uint8_t kQueryClassQuantity = 0x04;
static const uint8_t kQuerySubClassQuantity = 0x05;
static const uint8_t kQueryEntityGroup = 0x06;
// Command of the echo test.
static const uint8_t kEchoCommand = 0x17;

// _autoNetwork: identify queries, and the pause after a failed one.
static const int kAutoNetworkTries = 4;
// Slept after each failed address query, the last one included.
static const uint64_t kAutoNetworkPauseMS = 5;

// Networking mode is on here, so connecting adopts the address the link reports.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(new (std::nothrow) Link("Link")), m_address(address), m_networking(networkingMode),
      m_model(model)
{
}

Module::~Module()
{
    delete m_link;
    m_link = nullptr;
}

aErr Module::connect(linkType type, uint32_t serialNumber)
{
    // A serial number of 0 is refused here, while discoverAndConnect passes any value to the link.
    if (serialNumber == 0)
        return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    if (!m_link)
        return aErrInitialization;
    const aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
    if (err != aErrNone)
        return err;
    return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec)
{
    if (!m_link)
        return aErrInitialization;
    if (m_link->isConnected())
        return aErrBusy;
    aErr err = m_link->setLinkSpecifier(spec);
    if (err != aErrNone)
        return err;
    err = m_link->connect();
    if (err != aErrNone)
        return err;
    return _autoNetwork();
}

// Takes the router's link spec and config. When that config is enabled, the spec switches to
// ATELVO with its interface address and port. Success turns networking mode off, so later
// reconnects keep m_address. An already connected module returns aErrNone unchanged.
aErr Module::connectThroughLinkModule(Module& router)
{
    if (!m_link)
        return aErrInitialization;
    if (isConnected())
        return aErrNone;
    linkSpec spec;
    aErr err = router.getLinkSpecifier(&spec);
    if (err != aErrNone)
        return err;
    Link* routerLink = router.getLink();
    if (!routerLink)
        return aErrInitialization;
    aTelvoConfig config;
    routerLink->getConfig(&config);
    err = setConfig(config);
    if (err != aErrNone)
        return err;
    if (config.enabled) {
        spec.type = ATELVO;
        spec.ip_address = config.interfaceAddress;
        spec.ip_port = config.port;
    }
    err = m_link->setLinkSpecifier(spec);
    if (err != aErrNone)
        return err;
    err = m_link->connectThroughLinkModule(*routerLink);
    if (err == aErrNone)
        m_networking = false;
    return err;
}

aErr Module::reconnect()
{
    if (!m_link)
        return aErrInitialization;
    const aErr err = m_link->connect();
    if (err != aErrNone)
        return err;
    return _autoNetwork();
}

bool Module::isConnected() const
{
    return m_link && m_link->isConnected();
}

uint32_t Module::getStatus() const
{
    return m_link ? m_link->getStatus() : 8;
}

aErr Module::disconnect()
{
    if (!m_link)
        return aErrInitialization;
    return m_link->disconnect();
}

uint8_t Module::getModuleAddress() const
{
    return m_address;
}

void Module::setModuleAddress(uint8_t address)
{
    m_address = address;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const
{
    return m_link ? m_link->getLinkSpecifier(spec) : aErrNotReady;
}

aErr Module::getConfig(aTelvoConfig* config) const
{
    return m_link ? m_link->getConfig(config) : aErrNotReady;
}

aErr Module::setConfig(const aTelvoConfig& config)
{
    return m_link ? m_link->setConfig(config) : aErrNotReady;
}

Link* Module::getLink() const
{
    return m_link;
}

void Module::setNetworkingMode(bool on)
{
    m_networking = on;
}

// Makes up to kAutoNetworkTries address queries, retrying only while the link answers
// aErrNotReady; any other error ends the loop. NotReady, NotReady, then success takes three
// queries and two pauses. A reported address of 0 leaves m_address as it is.
aErr Module::_autoNetwork()
{
    if (!m_networking)
        return aErrNone;
    if (!m_link)
        return aErrInitialization;
    aErr err = aErrNotReady;
    uint8_t address = 0;
    for (int attempt = 0; attempt < kAutoNetworkTries && err == aErrNotReady; attempt++) {
        err = m_link->getModuleAddress(&address);
        if (err != aErrNone)
            aTime_MSSleep(kAutoNetworkPauseMS);
    }
    if (err == aErrNone && address != 0 && address != m_address)
        m_address = address;
    return err;
}

// The match is the query command followed by the first matchCount - 1 request bytes, and the reply
// starts with that command byte. replyLength goes in as the match length and comes back as the
// reply's length.
aErr Module::query(const uint8_t* request, uint8_t length, uint8_t matchCount, uint8_t* reply,
                   uint8_t* replyLength)
{
    if (!m_link || !m_link->isConnected())
        return aErrConnection;
    aErr err = m_link->sendPacket(m_address, kQueryCommand, length, request);
    if (err != aErrNone)
        return err;
    uint8_t match[aPACKET_MAX_DATA];
    match[0] = kQueryCommand;
    memcpy(match + 1, request, matchCount - 1u);
    *replyLength = matchCount;
    return m_link->receivePacket(m_address, match, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build)
{
    if (!m_link)
        return aErrInitialization;
    if (!build)
        return aErrParam;
    const uint8_t request[] = {kQueryBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = query(request, sizeof(request), 2, reply, &length);
    if (err != aErrNone)
        return err;
    // The reply is the command, the sub-command and a 4-byte build value at reply + 2.
    if (length != 6)
        return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    // Only the top two flag bits may be set, and not both together.
    if ((flags & 0x3F) || (flags & 0xC0) == 0xC0)
        return aErrParam;
    const uint8_t request[] = {kQueryUEI, command, option, index, flags};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = query(request, sizeof(request), 1, reply, &length);
    if (err != aErrNone)
        return err;
    // The reply must echo sub-command, command, option and index after the command byte. Its sixth
    // byte is the module's answer, returned as an aErr.
    if (length != 6 || memcmp(reply + 1, request, 4) != 0)
        return aErrUnknown;
    return static_cast<aErr>(reply[5]);
}

// The reply must be the command byte, the whole request echoed, then one value byte. A 2-byte
// classQuantity request expects 4 bytes and reads reply[3]. *value stays 0 on any failure.
aErr Module::queryByte(const uint8_t* request, uint8_t length, uint8_t* value)
{
    if (!value)
        return aErrParam;
    *value = 0;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = query(request, length, 1, reply, &replyLength);
    if (err != aErrNone)
        return err;
    if (replyLength != length + 2 || memcmp(reply + 1, request, length) != 0)
        return aErrUnknown;
    *value = reply[length + 1];
    return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count)
{
    const uint8_t request[] = {kQueryClassQuantity, entityClass};
    return queryByte(request, sizeof(request), count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t entity, uint8_t* count)
{
    const uint8_t request[] = {kQuerySubClassQuantity, entityClass, entity};
    return queryByte(request, sizeof(request), count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t entity, uint8_t* group)
{
    const uint8_t request[] = {kQueryEntityGroup, entityClass, entity};
    return queryByte(request, sizeof(request), group);
}

aErr Module::debug(const uint8_t* bytes, uint8_t length)
{
    if (!m_link || !m_link->isConnected())
        return aErrConnection;
    aErr err = m_link->sendPacket(m_address, kEchoCommand, length, bytes);
    if (err != aErrNone)
        return err;
    const uint8_t match[] = {kEchoCommand};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t count = sizeof(match);
    err = m_link->receivePacket(m_address, match, &count, reply);
    if (err != aErrNone)
        return err;
    // The echo must be the command byte plus the same bytes; with length 0 only the command byte
    // is expected.
    if (count != length + 1u || (length && memcmp(reply + 1, bytes, length) != 0))
        return aErrIO;
    return aErrNone;
}

aErr Module::enablePacketLog(const char* path)
{
    return m_link ? m_link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog()
{
    return m_link ? m_link->disablePacketLog() : aErrConfiguration;
}

}  // namespace Halvorn::Zentrel
