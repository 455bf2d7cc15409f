// Looking up an entry of a store directory by (part of) its name.
#ifndef ZT_UPDATERSTORESEARCH_H
#define ZT_UPDATERSTORESEARCH_H

#include <string>

#include "UpdaterStore.h"

// Lists `directory` and returns whether an entry other than "." and ".."
// has `name` in its own name; an entry named exactly `name` is preferred,
// otherwise the first one listed wins. Fills `item` (attributes loaded)
// when one is given and an entry was found. With directoriesOnly, only real
// directories count (no files, no symbolic links). With writable false the
// item's attribute file is only read, never created.
bool UpdaterStore_FindEntry(const std::string& directory, const std::string& name,
                            UpdaterStoreItem* item, bool directoriesOnly = false, bool writable = true);

#endif
