// Attribute files: loading, saving and the typed getters and setters.
#include "KeyValueStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AtomicWrite.h"
#include "Log.h"
#include "unix_file.h"

namespace {

constexpr size_t kLineBuffer = 2048;
// A line longer than this is not an attribute; it is skipped as a whole.
constexpr size_t kMaxLine = 64 * 1024;

// The number in a value as atoi reads it, clamped to the range of int.
int IntValue(const std::string& text)
{
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// True when the path or one of its directories does not exist.
bool IsMissing(const char* path)
{
    struct stat info;
    return stat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Reads one whole line (newline kept) into `line`. Lines longer than the read
// buffer arrive in pieces and are joined; false at end of file or on an error.
bool ReadWholeLine(aFile* file, std::string& line, bool& tooLong)
{
    char buffer[kLineBuffer];
    line.clear();
    tooLong = false;
    for (;;) {
        uint64_t length = 0;
        aErr err = aFile_ReadLine(file, buffer, sizeof(buffer), &length);
        if (err != aErrNone && err != aErrOverrun)
            return !line.empty() || tooLong;
        if (!tooLong)
            line.append(buffer, static_cast<size_t>(length));
        if (line.size() > kMaxLine) {
            tooLong = true;
            line.clear();
        }
        if (err == aErrNone)
            return true;
    }
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path)
{
    if (path)
        Load(path);
}

std::string KeyValueStore::TimeText()
{
    time_t now = time(nullptr);
    char text[64] = {};
    if (!ctime_r(&now, text))
        return std::string();
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    return text;
}

aErr KeyValueStore::Load(const char* path)
{
    return Load(path, true);
}

aErr KeyValueStore::Load(const char* path, bool create)
{
    if (!path || !*path)
        return aErrParam;
    unreadable_ = false;
    // A link in the file's place is never followed: it is taken for a
    // missing file, and a save replaces the link itself. Anything else that
    // is not a plain file (a FIFO would block the open) is not read.
    struct stat info;
    bool present = lstat(path, &info) == 0;
    bool link = present && S_ISLNK(info.st_mode);
    aFile* file = nullptr;
    if (present && !link && S_ISREG(info.st_mode))
        file = aFile_Open(path, aFileModeReadOnly);
    else if (present && !link)
        errno = EINVAL;
    if (!file) {
        int error = link ? ELOOP : (present ? errno : ENOENT);
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path,
                 error);
        if (link || IsMissing(path)) {
            // Only a file that is not there is made anew.
            if (create) {
                Add(KEY_CREATED_TIME, TimeText());
                Save(path);
            }
        } else {
            // An attribute file that cannot be read is never replaced: its
            // entries would be lost.
            unreadable_ = true;
        }
    }
    filePath_ = path;
    changed_ = false;
    if (file) {
        std::string line;
        bool tooLong = false;
        while (ReadWholeLine(file, line, tooLong)) {
            if (tooLong)
                Log::log(DEBUG_Attributes, "Attibutes: skipping a line longer than %zu bytes in '%s'\n",
                         kMaxLine, path);
            else
                ParseLine(line.c_str());
        }
    }
    return aFile_Close(&file);
}

// key = value, with white space around either side; "#" starts a comment.
// Lines without "=" or with an empty key hold no entry.
bool KeyValueStore::ParseLine(const char* line)
{
    if (strlen(line) < 3)
        return false;
    const char* start = line;
    while (*start && isspace(static_cast<unsigned char>(*start)))
        start++;
    if (*start == '#')
        return false;
    const char* equals = strchr(start, '=');
    if (!equals)
        return false;
    const char* keyEnd = equals;
    while (keyEnd > start && isspace(static_cast<unsigned char>(keyEnd[-1])))
        keyEnd--;
    if (keyEnd == start)
        return false;
    const char* value = equals + 1;
    while (*value && isspace(static_cast<unsigned char>(*value)))
        value++;
    const char* valueEnd = value + strlen(value);
    while (valueEnd > value && isspace(static_cast<unsigned char>(valueEnd[-1])))
        valueEnd--;
    entries_[std::string(start, keyEnd)] = std::string(value, valueEnd);
    return true;
}

void KeyValueStore::Save(const char* path)
{
    if (path) {
        if (filePath_ != path)
            unreadable_ = false;  // not the file that could not be read
        filePath_ = path;
    } else if (filePath_.empty()) {
        filePath_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filePath_.c_str());
    }
    if (unreadable_) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing the unreadable attributes file: '%s'\n",
                 filePath_.c_str());
        return;
    }
    if (changed_)
        Add(KEY_UPDATED_TIME, TimeText());

    std::string text;
    for (const auto& [key, value] : entries_) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    int error = 0;
    aErr err = WriteFileAtomically(filePath_, text.data(), text.size(), &error);
    if (err == aErrNotFound) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filePath_.c_str(), error);
        return;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 filePath_.c_str(), error);
        return;
    }
    changed_ = false;
}

const char* KeyValueStore::operator[](const std::string& key) const
{
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.c_str();
}

std::string& KeyValueStore::Entry(const std::string& key)
{
    return entries_.try_emplace(key).first->second;
}

int KeyValueStore::GetInt(const std::string& key, int defaultValue)
{
    const std::string& value = Entry(key);
    return value.empty() ? defaultValue : IntValue(value);
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t defaultValue)
{
    const std::string& value = Entry(key);
    if (value.empty())
        return defaultValue;
    return static_cast<uint32_t>(strtoll(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool defaultValue)
{
    const std::string& value = Entry(key);
    return value.empty() ? defaultValue : IntValue(value) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double defaultValue)
{
    const std::string& value = Entry(key);
    return value.empty() ? defaultValue : strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const std::string& key, const char* defaultValue) const
{
    auto found = entries_.find(key);
    if (found != entries_.end())
        return found->second;
    return defaultValue ? defaultValue : "";
}

bool KeyValueStore::Add(const std::string& key, const std::string& value)
{
    std::string& entry = Entry(key);
    if (entry != value) {
        changed_ = true;
        entry = value;
    }
    return true;
}

bool KeyValueStore::Add(const std::string& key, const char* value)
{
    return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const std::string& key, int value)
{
    char text[32];
    snprintf(text, sizeof(text), "%d", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const std::string& key, double value)
{
    char text[512];
    snprintf(text, sizeof(text), "%f", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    for (const auto& [key, value] : other.entries_)
        entries_[key] = value;
    if (!other.entries_.empty())
        changed_ = true;
    return true;
}

bool KeyValueStore::Clear()
{
    entries_.clear();
    changed_ = true;
    return true;
}
