// Link specifiers and the enumeration of modules by transport.
#include "discover.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc leaves every other field 0; the result is null when memory is short.
    linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec != nullptr) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
    linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy != nullptr) memcpy(copy, &spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr) return aErrParam;
    // Nulling the caller's pointer makes a second destroy answer aErrParam rather than free the
    // block again.
    free(*spec);
    *spec = nullptr;
    return aErrNone;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* context,
                                    uint32_t networkInterface) {
    // A null callback returns 0 without enumerating; otherwise the count is whatever the
    // transport's enumeration reports.
    if (callback == nullptr) return 0;
    switch (type) {
    case USB:
        return aDiscovery_EnumerateUSBModules(callback, context);
    case TCPIP:
        return aDiscovery_EnumerateTCPIPModules(callback, context, networkInterface);
    case ATELVO:
        return aDiscovery_Enumerate_aTelvoModules(callback, context, networkInterface);
    default:
        // SERIAL has nothing to enumerate.
        return 0;
    }
}

namespace {

// Takes the first module with the serial number of the prepared spec.
bool cbSNCallback(const linkSpec* spec, bool* count, void* context) {
    // The context is the spec sFind prepared; a match overwrites it with the module's spec, counts
    // it and stops the enumeration, while other modules are passed over.
    linkSpec* wanted = static_cast<linkSpec*>(context);
    if (spec->serial_number != wanted->serial_number) return true;
    memcpy(wanted, spec, sizeof(linkSpec));
    *count = true;
    return false;
}

// Takes the first module with a serial number.
bool cbFirstCallback(const linkSpec* spec, bool* count, void* context) {
    // Modules reporting serial number 0 are passed over.
    if (spec->serial_number == 0) return true;
    memcpy(context, spec, sizeof(linkSpec));
    *count = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t networkInterface, aDiscoveryModuleFoundProc proc) {
    // One spec is both the search key and the result: when no module was counted it is destroyed,
    // which leaves it null, so the caller gets null.
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec == nullptr) return nullptr;
    spec->serial_number = serialNumber;
    spec->module_address = 0;
    spec->router_address = 0;
    if (aDiscovery_EnumerateModules(type, proc, spec, networkInterface) == 0) aLinkSpec_Destroy(&spec);
    return spec;
}

}  // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, networkInterface, cbSNCallback);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    // cbFirstCallback never reads the prepared serial number; it takes any module whose own is
    // nonzero.
    return sFind(type, 0, networkInterface, cbFirstCallback);
}
