// Attribute files: "key=value" lines, one entry each, kept in key order.
// Reading is lenient (white space around keys and values, "#" comments,
// short lines skipped); writing replaces the file as a whole, so a crash
// never leaves half a file behind.
#ifndef ZT_KEYVALUESTORE_H
#define ZT_KEYVALUESTORE_H

#include <cstdint>
#include <map>
#include <string>

#include "aError.h"

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

    // With a path, loads it (creating the file when it does not exist).
    explicit KeyValueStore(const char* path = nullptr);

    // Reads the entries of a file into the store (later lines replace earlier
    // ones, entries already in memory are kept otherwise). A missing file is
    // created with CREATED_TIME and UPDATED_TIME. Returns the error code of
    // closing the file (aErrParam when none was open).
    aErr Load(const char* path);
    // The same; with create false a missing file is left missing. A file
    // that exists but cannot be read (or is not a plain file) marks the
    // store Unreadable, and Save then leaves that file as it is. A symbolic
    // link in the file's place counts as a missing file and is never followed.
    aErr Load(const char* path, bool create);
    // Writes every entry, adding UPDATED_TIME when something changed since the
    // last load or save. Without a path the last one is used (".settings" when
    // there is none). Failures are logged only.
    void Save(const char* path = nullptr);

    // The value, or null when the key is absent; never adds an entry.
    const char* operator[](const std::string& key) const;

    // These four add an empty entry for an absent key; an absent or empty
    // value gives the default.
    int GetInt(const std::string& key, int defaultValue);
    uint32_t GetHex(const std::string& key, uint32_t defaultValue);
    bool GetBOOL(const std::string& key, bool defaultValue);
    double GetDouble(const std::string& key, double defaultValue);
    // The value when the key is present (even if empty), else the default
    // (empty when null); never adds an entry.
    std::string GetString(const std::string& key, const char* defaultValue = nullptr) const;

    bool Add(const std::string& key, int value);
    bool Add(const std::string& key, double value);
    bool Add(const std::string& key, const char* value);
    bool Add(const std::string& key, const std::string& value);
    bool AddHex(const std::string& key, uint32_t value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    const std::string& FilePath() const { return filePath_; }
    const std::map<std::string, std::string>& Entries() const { return entries_; }
    bool Changed() const { return changed_; }
    // The last Load found its file but could not read it.
    bool Unreadable() const { return unreadable_; }

    // The local time in the form "Wed Jun  4 10:07:31 2025".
    static std::string TimeText();

private:
    // Takes one line as read from the file; false when it holds no entry.
    bool ParseLine(const char* line);
    // The entry of a key, added empty when absent.
    std::string& Entry(const std::string& key);

    std::string filePath_;
    std::map<std::string, std::string> entries_;
    bool changed_ = false;
    bool unreadable_ = false;
};

#endif
