// The store root and its device directories.
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "DirectoryFailure.h"
#include "Log.h"
#include "UpdaterStoreSearch.h"
#include "aDirectory.h"

namespace {

// A device directory that is a symbolic link is refused (isDevice): files
// written into it would land wherever the link points.
void _ensure_directory(const std::string& path, bool isDevice)
{
    struct stat info;
    if (isDevice && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throw std::runtime_error("UpdaterStore: " + path + " is a symbolic link, not a device directory");
    if (stat(path.c_str(), &info) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), 0755);
        if (err != aErrNone) {
            std::string cause = _directory_failure(path);
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(static_cast<int>(err)) + (cause.empty() ? "" : ": " + cause));
        }
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(info.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

std::string _device_name(uint32_t serial)
{
    char name[16];
    snprintf(name, sizeof(name), "%08X", serial);
    return name;
}

struct BuildListing {
    std::string directory;
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* data, void* ref)
{
    BuildListing* listing = static_cast<BuildListing*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path,
             static_cast<int>(data->directory), static_cast<int>(data->size));
    const char* slash = strrchr(data->path, aDIR_PATH_SEP[0]);
    const char* name = slash ? slash + 1 : data->path;
    // ".", ".." and hidden files such as the attribute file are not builds.
    if (name[0] == '.')
        return true;
    // Only plain files are builds: a directory is none, and opening a FIFO
    // or a device to read it would block or worse.
    struct stat info;
    if (stat(data->path, &info) != 0 || !S_ISREG(info.st_mode))
        return true;
    // A listing writes nothing: the item's attributes are only read.
    listing->items->emplace_back(listing->directory, name, STORE_ITEM_FILE, false);
    return true;
}

}  // namespace

UpdaterStore::UpdaterStore(const std::string& root) : root_(root)
{
    _ensure_directory(root_, false);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial)
{
    return AddDevice(_device_name(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name)
{
    // A device is one directory right under the root, never a path of its own.
    if (name.empty() || name == "." || name == ".." || name.find(aDIR_PATH_SEP[0]) != std::string::npos)
        throw std::runtime_error("UpdaterStore: invalid device name [" + name + "]");
    _ensure_directory(BuildPath(root_.c_str(), name.c_str(), nullptr), true);
    return UpdaterStoreItem(root_, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const
{
    return FindDevice(_device_name(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const
{
    return UpdaterStore_FindEntry(root_, name, item, true);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const
{
    UpdaterStoreItem device;
    if (!UpdaterStore_FindEntry(root_, _device_name(serial), &device, true, false))
        return true;
    BuildListing listing{device.Path(), &items};
    aDirectory_List(listing.directory.c_str(), _find_items, &listing);
    return true;
}
