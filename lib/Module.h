// The program's handle on one instrument module: its address on the device
// network, its model, whether it learns its address on connecting (networking
// mode), and the Link it is reached through.
//
// Results are aErr codes. The connect members return aErrInitialization when
// the module has no link; the queries that talk to the module return
// aErrConnection when the link is missing or not connected, aErrTimeout when
// no reply came within 1000 ms and aErrUnknown for a reply that does not fit.
// Nothing is printed and nothing is thrown. A Module, its Link and the
// entities bound to it are used from one thread at a time; Modules reaching
// the same end point share one engine link and its queue of replies.
#ifndef ZT_MODULE_H
#define ZT_MODULE_H

#include <cstdint>

#include "Link.h"
#include "aError.h"
#include "discover.h"

namespace Halvorn::Zentrel {

class Module {
public:
    // Networking mode on.
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    // Destroys the link (releasing its use of the engine link).
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // aErrParam for serial number 0 (the link is not touched); else
    // discoverAndConnect.
    aErr connect(linkType type, uint32_t serialNumber);
    // Finds the module (of this module's model) and connects, then learns the
    // module address in networking mode.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // aErrBusy when connected; else takes the specifier, connects and learns
    // the module address in networking mode.
    aErr connectFromSpec(const linkSpec& spec);
    // Reaches this module through a router module's link, sharing its engine
    // link; the module keeps the address it was made with (networking mode
    // goes off). aErrNone at once when already connected.
    aErr connectThroughLinkModule(Module& router);
    // Connects again with the specifier the link holds.
    aErr reconnect();

    bool isConnected() const;
    // The link's status; 8 without a link.
    uint32_t getStatus() const;
    aErr disconnect();

    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    // Forwarded to the link; aErrNotReady without a link.
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(aTelvoConfig* config) const;
    aErr setConfig(const aTelvoConfig& config);
    // The link; null only when it could not be made.
    Link* getLink() const;
    void setNetworkingMode(bool on);

    // Learns the module address from the link's end point (networking mode
    // only; nothing is sent otherwise): up to 4 identify queries while they
    // answer aErrNotReady. The last result.
    aErr _autoNetwork();

    // The firmware build number. aErrParam for null, aErrSize for a reply of
    // the wrong length.
    aErr getBuild(uint32_t* build);
    // Whether the module supports a UEI: the module's own answer (0: it does).
    // aErrParam for flags with any of bits 0-5 set or both bits 6 and 7.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    // Number of entities of a class.
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t entity, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t entity, uint8_t* group);
    // Echo test: aErrIO unless the module returns the same bytes (at most 27).
    aErr debug(const uint8_t* bytes, uint8_t length);

    // Forwarded to the link; aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    // One module query: sends command 0x49 with the request bytes and takes
    // the first reply starting with the first `matchCount` request bytes.
    aErr query(const uint8_t* request, uint8_t length, uint8_t matchCount, uint8_t* reply,
               uint8_t* replyLength);
    // A query whose reply echoes the whole request and adds one byte: that
    // byte in `value` (0 on any failure).
    aErr queryByte(const uint8_t* request, uint8_t length, uint8_t* value);

    Link* m_link;
    uint8_t m_address;
    bool m_networking;
    uint8_t m_model;
};

}  // namespace Halvorn::Zentrel

#endif
