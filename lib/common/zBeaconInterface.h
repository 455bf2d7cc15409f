// CZMQ keeps one process-wide setting of the interface its beacons use
// (zsys_interface). Beacon discovery and the link server's beacon set-up
// change it only through these functions, under one process-wide lock, so
// that neither ever creates a beacon on the interface the other chose.
//
// What a caller may rely on:
// - A text is accepted when it is a dotted IPv4 address, empty (CZMQ's
//   default interface) or "*" (all interfaces). Any other text, an interface
//   name among them, and null are refused: the result is false, the lock is
//   not taken and the setting is unchanged.
// - After a true result the caller holds the lock and must release it with
//   the matching unlock. The lock is not recursive.
// - The backup form keeps the setting it replaced; restoreAndUnlock puts it
//   back before releasing the lock.
// - The get functions return CZMQ's current setting or the kept one; the
//   text stays valid until the setting changes. The AndLock forms take the
//   lock first and leave it held.
#ifndef ZT_ZBEACONINTERFACE_H
#define ZT_ZBEACONINTERFACE_H

bool zBeaconInterface_setAndLock(const char* text);
void zBeaconInterface_unlock(void);
bool zBeaconInterface_backupSetAndLock(const char* text);
void zBeaconInterface_restoreAndUnlock(void);

const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

#endif
