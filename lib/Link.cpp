/*
 * Wraps one engine link (linkID) and the specifier it is built from behind Link's impl. connect
 * and discoverAndConnect both end in connectHelper, which creates the engine link by the
 * specifier's type under a process-wide mutex and then polls its status until it runs or fails.
 * disconnect and the destructor stop the logger before they destroy the engine link. The specifier
 * and the config can only be changed while not connected, and a connect on a Link that still holds
 * an engine link is refused with aErrConnection.
 */
#include "Link.h"

#include <cstring>
#include <mutex>
#include <new>

#include "Link_impl.h"
#include "unix_time.h"

namespace Halvorn::Zentrel {

// Held while any link creates its engine link, so that two links never create
// engine links at the same time.
static std::mutex linkCreateHelperSerializer;

// Engine link start-up: polls of waitForLink and their spacing.
static const int kLinkWaitPolls = 200;
// 200 polls 10 ms apart give the engine link about 2 seconds to reach running.
static const uint64_t kLinkWaitPollMS = 10;

Link::impl::impl(Link* link, const char* linkName) : owner(link)
{
    // The name is cut at LINK_MAX_NAME characters; a null name leaves it empty.
    if (linkName)
        name.assign(linkName, strnlen(linkName, LINK_MAX_NAME));
}

Link::impl::~impl()
{
    // The logger is stopped first, then the engine link is destroyed and then the specifier.
    stopLogger();
    if (linkID)
        aLink_Destroy(&linkID);
    if (spec)
        aLinkSpec_Destroy(&spec);
}

bool Link::impl::isConnected() const
{
    return linkID != 0 && aLink_GetStatus(linkID) == aLINK_STATUS_RUNNING;
}

aErr Link::impl::storeSpec(const linkSpec& newSpec)
{
    // The copy is made before the old specifier is destroyed, so a failed copy keeps the old one
    // and returns aErrResource.
    linkSpec* copy = aLinkSpec_Copy(newSpec);
    if (!copy)
        return aErrResource;
    if (spec)
        aLinkSpec_Destroy(&spec);
    spec = copy;
    return aErrNone;
}

aErr Link::impl::linkCreateHelper(aLinkRef current, aLinkRef* created)
{
    // Writes straight into the caller's slot (linkID), which is zeroed first; error returns leave
    // it 0.
    aLinkRef& made = *created;
    made = 0;
    switch (spec->type) {
    case USB:
        if (config.enabled) {
            // The module is shared through a link server; this link is its
            // first client, and the server's port and interface are noted.
            uint16_t port = config.port;
            uint32_t interfaceAddress = config.interfaceAddress;
            // Port and interface address are passed in and out; the config is updated only when
            // the server was created.
            made = aLink_CreateServer(spec->serial_number, &port, &interfaceAddress, config.localOnly);
            if (made) {
                config.port = port;
                config.interfaceAddress = interfaceAddress;
            }
            // aErrNone even when nothing was created; connectHelper turns a zero link into
            // aErrConnection.
            return aErrNone;
        }
        made = aLink_CreateUSB(spec->serial_number);
        return aErrNone;
    case TCPIP:
        // A port above 65535 cannot be narrowed to 16 bits and is refused.
        if (spec->ip_port > 0xFFFF)
            return aErrParam;
        made = aLink_CreateTCPIP(spec->ip_address, static_cast<uint16_t>(spec->ip_port));
        return aErrNone;
    case SERIAL: {
        // The name is the caller's: never read past the field.
        char port[sizeof(spec->port_name) + 1];
        memcpy(port, spec->port_name, sizeof(spec->port_name));
        port[sizeof(spec->port_name)] = '\0';
        made = aLink_CreateSerial(spec->serial_number, port, spec->baud_rate);
        return aErrNone;
    }
    case ATELVO:
        // A client link exists only for a link server configured through the config.
        if (!config.enabled)
            return aErrConfiguration;
        if (spec->ip_port > 0xFFFF)
            return aErrParam;
        // current names an existing link that this client goes through; connect passes 0.
        made = aLink_CreateClient(spec->ip_address, static_cast<uint16_t>(spec->ip_port), current);
        return aErrNone;
    default:
        return aErrMode;
    }
}

aErr Link::impl::waitForLink()
{
    for (int poll = 0;; poll++) {
        // Transitional states are polled again; running succeeds; stream or queue errors fail;
        // stopping is busy; any other status returns aErrDuplicate.
        switch (aLink_GetStatus(linkID)) {
        case aLINK_STATUS_STOPPED:
        case aLINK_STATUS_STARTING:
        case aLINK_STATUS_SYNCING:
            // With poll counted from 0, the wait gives up on the 201st check, after 200 sleeps.
            if (poll >= kLinkWaitPolls)
                return aErrConnection;
            aTime_MSSleep(kLinkWaitPollMS);
            break;
        case aLINK_STATUS_RUNNING:
            return aErrNone;
        case aLINK_STATUS_NO_STREAM:
        case aLINK_STATUS_STREAM_ERROR:
        case aLINK_STATUS_QUEUE_ERROR:
            return aErrConnection;
        case aLINK_STATUS_STOPPING:
            return aErrBusy;
        default:
            return aErrDuplicate;
        }
    }
}

aErr Link::impl::connectHelper(aLinkRef current)
{
    if (!spec)
        return aErrConfiguration;
    aErr err;
    {
        // The lock covers only the creation; the wait for the link to run happens outside it.
        std::lock_guard<std::mutex> serialised(linkCreateHelperSerializer);
        err = linkCreateHelper(current, &linkID);
    }
    if (err != aErrNone)
        return err;
    if (!linkID)
        return aErrConnection;
    // A link that fails to reach running keeps its linkID, so disconnect is needed before another
    // connect.
    return waitForLink();
}

namespace {

struct ModelSearch {
    uint8_t model;  // 0: any
    linkSpec found;
    bool have;
};

// Takes the first module of the wanted model and stops the enumeration.
bool cbModelCallback(const linkSpec* spec, bool* count, void* context)
{
    ModelSearch* search = static_cast<ModelSearch*>(context);
    // false stops the enumeration; it is also returned once a module has been found.
    if (!spec || !search || search->have)
        return false;
    // Model 0 accepts any model; true moves on to the next module.
    if (search->model != 0 && spec->model != search->model)
        return true;
    search->found = *spec;
    search->have = true;
    if (count)
        *count = true;
    return false;
}

}  // namespace

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model)
{
    // Refused while an engine link exists, before the specifier could be replaced.
    if (linkID)
        return aErrConnection;
    linkSpec* found = nullptr;
    // A non-zero serial number searches for that module; serial number 0 takes the first module of
    // the model.
    if (serialNumber) {
        found = aDiscovery_FindModule(type, serialNumber, config.interfaceAddress);
    } else {
        ModelSearch search{};
        search.model = model;
        aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.interfaceAddress);
        if (search.have)
            found = aLinkSpec_Copy(search.found);
    }
    if (!found)
        return aErrNotFound;
    // The old specifier is replaced only after a module was found.
    if (spec)
        aLinkSpec_Destroy(&spec);
    spec = found;
    return connectHelper(0);
}

// ---- Link ----

Link::Link(const linkSpec& spec, const char* name) : m_impl(new (std::nothrow) impl(this, name))
{
    // A failed copy leaves no specifier, and connect then returns aErrConfiguration.
    if (m_impl)
        m_impl->storeSpec(spec);
}

Link::Link(const char* name) : m_impl(new (std::nothrow) impl(this, name)) {}

Link::~Link()
{
    delete m_impl;
    m_impl = nullptr;
}

aErr Link::getConfig(aTelvoConfig* config) const
{
    if (!config)
        return aErrParam;
    if (!m_impl)
        return aErrResource;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aTelvoConfig& config)
{
    if (!m_impl)
        return aErrResource;
    // Shared-link settings are read when the engine link is created, so they cannot change while
    // it runs.
    if (m_impl->isConnected())
        return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const
{
    if (!spec)
        return aErrParam;
    if (!m_impl || !m_impl->spec)
        return aErrNotFound;
    *spec = *m_impl->spec;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec)
{
    if (!m_impl)
        return aErrResource;
    if (m_impl->isConnected())
        return aErrBusy;
    return m_impl->storeSpec(spec);
}

const char* Link::getName() const
{
    return m_impl ? m_impl->name.c_str() : "";
}

aErr Link::connect()
{
    if (!m_impl)
        return aErrResource;
    // A Link that still holds an engine link, even one that never reached running, must disconnect
    // first.
    if (m_impl->linkID)
        return aErrConnection;
    return m_impl->connectHelper(0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    if (!m_impl)
        return aErrResource;
    aErr err = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
    // _fallbackHelper: one more attempt over the other of USB and ATELVO.
    const bool retryable = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    // The fallback runs only for the three listed errors and only between USB and ATELVO; an
    // ATELVO retry needs config.enabled or fails with aErrConfiguration.
    if (retryable && m_impl->config.fallback && (type == USB || type == ATELVO))
        err = m_impl->discoveryAndConnectHelper(type == USB ? ATELVO : USB, serialNumber, model);
    return err;
}

aErr Link::connectThroughLinkModule(const Link& other)
{
    if (!m_impl)
        return aErrResource;
    // The other link must already hold an engine link.
    if (!other.m_impl || !other.m_impl->linkID)
        return aErrInitialization;
    if (m_impl->linkID)
        return aErrConnection;
    // The engine finds its entry for the same end point and counts one more
    // use; a link to a link server names the existing link by its identifier.
    return m_impl->connectHelper(other.m_impl->linkID);
}

bool Link::isConnected() const
{
    return m_impl && m_impl->isConnected();
}

uint32_t Link::getStatus() const
{
    // Without an engine link, the status reported is the queue-error status.
    if (!m_impl || !m_impl->linkID)
        return aLINK_STATUS_QUEUE_ERROR;
    return aLink_GetStatus(m_impl->linkID);
}

aErr Link::disconnect()
{
    if (!m_impl)
        return aErrNone;
    // The engine's packet log goes with the engine link.
    m_impl->stopLogger();
    if (m_impl->linkID)
        aLink_Destroy(&m_impl->linkID);
    // linkID is cleared even when there was none, so a later connect is allowed.
    m_impl->linkID = 0;
    return aErrNone;
}

aErr Link::reset()
{
    // Without an engine link this does nothing and still returns aErrNone.
    if (m_impl && m_impl->linkID)
        aLink_Reset(m_impl->linkID);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable)
{
    if (!m_impl || !m_impl->linkID)
        return aErrConnection;
    return aLink_EnablePooledPackets(m_impl->linkID, enable ? 1 : 0);
}

}  // namespace Halvorn::Zentrel
