/*
 * Finds an entry of a directory by part of its name. It walks aDirectory_List with SearchEntry as
 * the callback and a Search record as the state they share. SearchEntry keeps the first matching
 * entry, replaces it with an exact match and stops the listing there. UpdaterStore_FindEntry then
 * splits the kept path into base and name to build the item.
 */
#include "UpdaterStoreSearch.h"

#include <sys/stat.h>

#include <cstring>

#include "Log.h"
#include "aDirectory.h"

namespace {

struct Search {
    // Points at the caller's string, which must outlive the listing.
    const std::string* name;
    bool directoriesOnly = false;
    std::string found;
    bool foundDirectory = false;
    bool exact = false;
};

// The part of a listed path after its last separator.
const char* EntryName(const char* path)
{
    const char* slash = strrchr(path, aDIR_PATH_SEP[0]);
    return slash ? slash + 1 : path;
}

bool SearchEntry(const aDirectoryListData* data, void* ref)
{
    Search* search = static_cast<Search*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
             static_cast<int>(data->directory), static_cast<int>(data->size), search->name->c_str());
    const char* entry = EntryName(data->path);
    if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
        return true;
    // Only the entry's own name counts: the directory above it may hold
    // anything, including the very text searched for.
    if (!strstr(entry, search->name->c_str()))
        return true;
    if (search->directoriesOnly) {
        struct stat info;
        // lstat does not follow links, so a symbolic link to a directory is skipped.
        if (lstat(data->path, &info) != 0 || !S_ISDIR(info.st_mode))
            return true;
    }
    bool exact = *search->name == entry;
    // A partial match is kept only while nothing has been found yet. An exact match always
    // replaces it.
    if (search->found.empty() || exact) {
        search->found = data->path;
        search->foundDirectory = data->directory != 0;
        search->exact = exact;
    }
    // Returning false ends the listing, so the first exact match is final.
    return !exact;
}

}  // namespace

bool UpdaterStore_FindEntry(const std::string& directory, const std::string& name,
                            UpdaterStoreItem* item, bool directoriesOnly, bool writable)
{
    Search search;
    search.name = &name;
    search.directoriesOnly = directoriesOnly;
    aDirectory_List(directory.c_str(), SearchEntry, &search);
    bool found = !search.found.empty();
    if (found && item) {
        size_t slash = search.found.rfind(aDIR_PATH_SEP[0]);
        // A found path without a separator gets an empty base.
        std::string base = slash == std::string::npos ? std::string() : search.found.substr(0, slash);
        std::string entry = slash == std::string::npos ? search.found : search.found.substr(slash + 1);
        *item = UpdaterStoreItem(base, entry,
                                 search.foundDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE, writable);
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             name.c_str());
    return found;
}
