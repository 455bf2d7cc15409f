// One entry of the store: writing and reading its files.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "AtomicWrite.h"
#include "Log.h"
#include "UpdaterStore.h"
#include "UpdaterStoreSearch.h"
#include "aDirectory.h"

namespace {

// A file of an item is a plain name inside the item's directory.
bool _is_plain_name(const std::string& file)
{
    // Rejects empty names, ".", ".." and any name holding the path separator, so a file never
    // lands outside base/name.
    return !file.empty() && file != "." && file != ".." &&
           file.find(aDIR_PATH_SEP[0]) == std::string::npos;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& itemName,
                                   store_item_t itemKind, bool writable)
    : basePath(base), name(itemName), kind(itemKind)
{
    // The settings path is base/name/<settings file> even for a file item, so a file's attributes
    // are looked for under a directory named after the file.
    std::string settings =
        BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    attributes.Load(settings.c_str(), writable);
}

aErr UpdaterStoreItem::WriteFile(const std::string& file, const void* data, uint64_t length) const
{
    // A null buffer and a name that would leave the directory both give aErrNotFound rather than
    // an I/O error.
    if (!data || !_is_plain_name(file))
        return aErrNotFound;
    std::string path = BuildPath(basePath.c_str(), name.c_str(), file.c_str(), nullptr);
    int error = 0;
    // The 64-bit length is narrowed to size_t. `error` receives the writer's detail code, which is
    // only logged.
    aErr err = WriteFileAtomically(path, data, static_cast<size_t>(length), &error);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s] (%d)\n", static_cast<int>(err),
                 path.c_str(), error);
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& file) const
{
    std::string path = BuildPath(basePath.c_str(), name.c_str(), file.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path)) {
        struct stat info;
        // The cause is chosen in order: the stat error text when the path cannot be reached, then
        // a directory, else a file without a BIRD header.
        std::string cause = stat(path.c_str(), &info) != 0 ? strerror(errno)
                            : S_ISDIR(info.st_mode)          ? "is a directory"
                                                             : "is not a BIRD file";
        throw std::runtime_error("Invalid bird " + path + ": " + cause);
    }
    return BirdFile(path);
}

bool UpdaterStoreItem::FileExists(const std::string& file) const
{
    // This is a substring match: FileExists("12") is true when only "112.bird" is there.
    return UpdaterStore_FindEntry(Path(), file, nullptr);
}
