// The lock around CZMQ's beacon interface setting.
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Held from each successful set, backup or get-and-lock call until the matching unlock or restore,
// so the interface setting cannot change between those calls.
std::mutex _interfaceLock;
// The setting in force before the last zBeaconInterface_backupSetAndLock.
std::string _backupInterface;

// Accepts only the empty text, "*" or text that inet_pton parses as an IPv4 address.
bool sAcceptable(const char* text)
{
    if (!text)
        return false;
    if (text[0] == '\0' || strcmp(text, "*") == 0)
        return true;
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* text)
{
    // Rejected text returns false without taking the lock, so the caller must not unlock after a
    // false result.
    if (!sAcceptable(text))
        return false;
    _interfaceLock.lock();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_unlock(void)
{
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* text)
{
    if (!sAcceptable(text))
        return false;
    _interfaceLock.lock();
    _backupInterface.reserve(100);
    // Copies the current setting before it is replaced, so that restoreAndUnlock can put it back.
    _backupInterface = zsys_interface();
    zsys_set_interface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void)
{
    // Expects the lock taken by zBeaconInterface_backupSetAndLock.
    zsys_set_interface(_backupInterface.c_str());
    _interfaceLock.unlock();
}

const char* zBeaconInterface_get(void)
{
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void)
{
    _interfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void)
{
    return _backupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void)
{
    _interfaceLock.lock();
    return _backupInterface.c_str();
}
