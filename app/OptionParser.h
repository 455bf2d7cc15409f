// A small option-table parser over argc/argv.
//
// Rules: words are examined from argv[1] on. A word not beginning with '-' is
// not an option; it is moved behind the options (argv is reordered, relative
// order kept) and skipped. In an option word the text after the first '=' is
// its argument. The rest must carry exactly as many leading dashes as a table
// entry and either equal it or be a proper prefix of exactly one entry's name
// (case-sensitive). An option that takes an argument and has no "=" argument
// takes the next word unless there is none or it begins with '-'. Options in
// error are reported as such and skipped; parsing goes on.
#ifndef ZT_OPTIONPARSER_H
#define ZT_OPTIONPARSER_H

#include <cstddef>

enum OptionArgKind {
    OPTION_ARG_NONE = 0,
    OPTION_ARG_REQUIRED = 1,
};

// One table entry; a table ends with an entry whose id is -1.
struct OptionEntry {
    int id;
    const char* text;
    int arg_kind;
};

enum OptionStatus {
    OPTION_OK = 0,
    OPTION_UNKNOWN,          // no entry matches (also "-" and "--")
    OPTION_AMBIGUOUS,        // a prefix of two or more entries
    OPTION_MISSING_ARGUMENT, // no next word, or it begins with '-'
    OPTION_UNEXPECTED_ARGUMENT,
};

class OptionParser {
public:
    OptionParser(int argc, char** argv, const OptionEntry* table);

    // Advances to the next option word. Returns false when none is left.
    bool Next();

    OptionStatus Status() const { return status; }
    // The matched entry (valid when Status() is OPTION_OK).
    int Id() const { return id; }
    const char* Text() const { return text; }
    // The argument, or null for an option without one.
    const char* Argument() const { return argument; }
    // The word as typed (valid after any Next() that returned true).
    const char* Word() const { return word; }

private:
    const OptionEntry* Match(const char* name, size_t length);
    void MoveBehind(int index);

    int argc;
    char** argv;
    const OptionEntry* table;
    int next_index = 1;
    int last_index; // words from here on are non-options already moved

    OptionStatus status = OPTION_OK;
    int id = -1;
    const char* text = nullptr;
    const char* argument = nullptr;
    const char* word = nullptr;
};

#endif
