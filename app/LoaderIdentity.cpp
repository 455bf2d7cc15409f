/*
 * Before a loader starts, this code records what identifies the board being updated, and after a
 * reconnect it checks the module it reaches against that record. sReadUid reads the four words of
 * the unique identifier through a system entity. sDefaultSerialOnUsb counts the USB modules that
 * present UPGRADE_DEFAULT_SERIAL, using a discovery callback. _read_loader_identity has to run
 * first, while the module's own firmware is still running. Its result is handed to
 * _confirm_loader_identity, which tries the reported serial number, then the unique identifier,
 * then the USB count, in that order, and stops at the first test that decides.
 */
#include "LoaderIdentity.h"

#include "Log.h"
#include "SystemClass.h"
#include "UpdaterDeviceHelpers.h"
#include "UpgradeReply.h"
#include "discover.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Fills uid one word at a time. If any word fails, the whole read is false, but the words already
// read stay written. Callers therefore trust uid only when this returned true.
bool sReadUid(Module& module, std::array<uint32_t, 4>& uid)
{
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t word = 0; word < uid.size(); ++word)
        if (system.getUEI32(Halvorn::Zentrel::systemUniqueIdentifier, word, &uid[word]) != aErrNone)
            return false;
    return true;
}

// Discovery callback. context must point to an int, which gains one for each enumerated module
// whose serial number is UPGRADE_DEFAULT_SERIAL.
bool sCountDefault(const linkSpec* spec, bool* count, void* context)
{
    *count = true;
    if (spec->serial_number == UPGRADE_DEFAULT_SERIAL)
        ++*static_cast<int*>(context);
    return true;
}

int sDefaultSerialOnUsb()
{
    int found = 0;
    // The count is returned as the callback left it. The enumeration's own result is not checked.
    aDiscovery_EnumerateModules(USB, sCountDefault, &found, DISCOVERY_INTERFACE);
    return found;
}

} // namespace

LoaderIdentity _read_loader_identity(Module& module, uint32_t serial, bool count_usb)
{
    LoaderIdentity identity;
    identity.serial = serial;
    identity.has_uid = sReadUid(module, identity.uid);
    // When count_usb is false the field keeps -1. With -1, the last test in
    // _confirm_loader_identity can never pass.
    if (count_usb)
        identity.default_serial_on_usb = sDefaultSerialOnUsb();
    Log::log(DEBUG_Updater, "Module %08X: unique identifier %s, %d modules under %08X on USB\n", serial,
             identity.has_uid ? "read" : "not readable", identity.default_serial_on_usb, UPGRADE_DEFAULT_SERIAL);
    return identity;
}

bool _confirm_loader_identity(UpdaterDisplayInterface& display, Module& module, const LoaderIdentity& before)
{
    // The serial number the loader reports; the one it was found under when
    // it does not answer.
    SystemClass system;
    system.init(&module, 0);
    uint32_t reported = 0;
    // A loader that does not answer through its system entity is judged by the serial number its
    // link was found under. The value is 0 when neither source gives one.
    if (system.getSerialNumber(&reported) != aErrNone) {
        linkSpec spec{};
        reported = module.getLinkSpecifier(&spec) == aErrNone ? spec.serial_number : 0;
    }
    if (reported == before.serial)
        return true;
    // Any serial number other than the module's own or the default one is another board. For
    // example, 0x1234 reported while updating 0x5678 fails here, before any identifier is read.
    if (reported != UPGRADE_DEFAULT_SERIAL) {
        display.message(ERROR, "The module now connected [%08X] is not the module being updated [%08X]; no firmware "
                               "was sent",
                        reported, before.serial);
        return false;
    }
    std::array<uint32_t, 4> uid{};
    // If the identifier was not read before, or cannot be read now, the code does not fail here.
    // It falls through to the USB count.
    if (before.has_uid && sReadUid(module, uid)) {
        if (uid == before.uid)
            return true;
        display.message(ERROR, "The loader under serial number [%08X] runs on another board than the module being "
                               "updated [%08X] (unique identifiers differ); no firmware was sent",
                        reported, before.serial);
        return false;
    }
    // Neither tells: only a loader that is alone under the default serial
    // number and was not there before this one started can be this module's.
    const int now_present = before.default_serial_on_usb < 0 ? -1 : sDefaultSerialOnUsb();
    Log::log(DEBUG_Updater, "Loader under %08X: no unique identifier; %d such modules before the start, %d now\n",
             reported, before.default_serial_on_usb, now_present);
    // Before 0 and now 1 passes. Before 0 and now 2 fails, because the new loader cannot be told
    // apart. Before 1 fails whatever the count is now.
    if (before.default_serial_on_usb == 0 && now_present == 1)
        return true;
    display.message(ERROR, "Cannot tell whether the loader under serial number [%08X] is the module being updated "
                           "[%08X]; no firmware was sent",
                    reported, before.serial);
    return false;
}
