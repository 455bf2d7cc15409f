/*
 * Parses options on demand. Next moves non-option words past a shrinking last_index, so they are
 * never examined again, and splits the option word at its first '='. It then asks Match for a
 * table entry and records the status, id, text and argument for the accessors. Match wants the
 * same number of leading dashes as an entry, and either the whole name or a prefix of exactly one
 * name.
 */
#include "OptionParser.h"

#include <cstring>

namespace {

size_t CountDashes(const char* text)
{
    size_t count = 0;
    while (text[count] == '-')
        ++count;
    return count;
}

} // namespace

OptionParser::OptionParser(int count, char** words, const OptionEntry* entries)
    : argc(words ? count : 0), argv(words), table(entries), last_index(words && count > 0 ? count : 0)
{
}

// Rotates argv[index] to the end and pulls last_index down by one. For example, [prog, a, -x, b]
// with index 1 becomes [prog, -x, b, a] and last_index goes from 4 to 3.
void OptionParser::MoveBehind(int index)
{
    char* moved = argv[index];
    for (int i = index; i < argc - 1; ++i)
        argv[i] = argv[i + 1];
    argv[argc - 1] = moved;
    --last_index;
}

const OptionEntry* OptionParser::Match(const char* name, size_t length)
{
    size_t dashes = 0;
    while (dashes < length && name[dashes] == '-')
        ++dashes;
    if (dashes == length)
        return nullptr; // "-", "--": nothing to match

    const OptionEntry* prefix_match = nullptr;
    int prefix_count = 0;
    // An exact match returns at once, even if earlier entries were counted as prefixes. With
    // entries "-v" and "-verbose", the word "-v" picks "-v" and "-ve" picks "-verbose".
    for (const OptionEntry* entry = table; entry && entry->id != -1; ++entry) {
        if (!entry->text || CountDashes(entry->text) != dashes)
            continue;
        size_t entry_length = strlen(entry->text);
        if (entry_length == length && memcmp(entry->text, name, length) == 0)
            return entry;
        if (length < entry_length && memcmp(entry->text, name, length) == 0) {
            prefix_match = entry;
            ++prefix_count;
        }
    }
    // Ambiguity is reported through status. Next cleared status before this call, so a null return
    // with status still OK means no match at all.
    if (prefix_count > 1) {
        status = OPTION_AMBIGUOUS;
        return nullptr;
    }
    return prefix_match;
}

bool OptionParser::Next()
{
    // Non-option words go behind the options.
    while (next_index < last_index && argv[next_index] && argv[next_index][0] != '-')
        MoveBehind(next_index);
    if (next_index >= last_index || !argv[next_index])
        return false;

    word = argv[next_index++];
    status = OPTION_OK;
    id = -1;
    text = nullptr;
    argument = nullptr;

    const char* equals = strchr(word, '=');
    size_t name_length = equals ? static_cast<size_t>(equals - word) : strlen(word);
    const OptionEntry* entry = Match(word, name_length);
    if (!entry) {
        if (status == OPTION_OK)
            status = OPTION_UNKNOWN;
        return true;
    }

    if (entry->arg_kind == OPTION_ARG_NONE) {
        if (equals) {
            status = OPTION_UNEXPECTED_ARGUMENT;
            return true;
        }
    } else if (equals) {
        argument = equals + 1;
    } else if (next_index < last_index && argv[next_index] && argv[next_index][0] != '-') {
        argument = argv[next_index++];
    } else {
        status = OPTION_MISSING_ARGUMENT;
        return true;
    }

    id = entry->id;
    text = entry->text;
    return true;
}
