// The per-module store on the local disk:
//   root/SSSSSSSS/            one directory per module ("%08X" serial number)
//   root/SSSSSSSS/.settings   the module's attribute file
//   root/SSSSSSSS/NNN.bird    the BIRD file of build NNN
// Names beginning with "." are never reported as builds.
#ifndef ZT_UPDATERSTORE_H
#define ZT_UPDATERSTORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BuildPath.h"
#include "KeyValueStore.h"
#include "aError.h"

enum store_item_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
};

// One entry of the store: a device directory, or a file inside one.
class UpdaterStoreItem {
public:
    UpdaterStoreItem();
    // Loads the attributes from base/name/.settings (creating that file when
    // the item is a directory without one, unless writable is false).
    UpdaterStoreItem(const std::string& base, const std::string& name, store_item_t kind, bool writable = true);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }

    // Writes base/name/file as a whole, replacing any earlier file: the old
    // file stays in place until the new one is complete. aErrNotFound when
    // the data is null or the file cannot be created, aErrIO when writing fails.
    aErr WriteFile(const std::string& file, const void* data, uint64_t length) const;
    // The BIRD file base/name/file; throws std::runtime_error("Invalid bird <path>")
    // when its header is not a BIRD header, and BirdFile's error when it fails to load.
    BirdFile ReadBirdFile(const std::string& file) const;
    // True when an entry of the item's directory contains `file` in its name.
    bool FileExists(const std::string& file) const;

    // The item's own directory (base/name).
    std::string Path() const { return BuildPath(basePath.c_str(), name.c_str(), nullptr); }

    std::string basePath;   // the directory holding the item
    std::string name;       // the item's name inside it
    store_item_t kind = STORE_ITEM_NONE;
    KeyValueStore attributes;
};

class UpdaterStore {
public:
    // Ensures the root directory exists; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const std::string& root);

    const std::string& BasePath() const { return root_; }

    // Ensures root/name exists (throws like the constructor, and when
    // root/name is a symbolic link) and returns its item.
    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);

    // Looks for a directory of the root whose name contains `name` (an exact
    // match wins; files and symbolic links do not count); fills the item
    // when one is given and found.
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
    bool FindDevice(const std::string& name, UpdaterStoreItem* item = nullptr) const;

    // Appends one item per plain file of the device's directory, skipping
    // names that begin with "."; always true (nothing appended for an
    // unknown device). Writes nothing into the store.
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

private:
    std::string root_;
};

#endif
