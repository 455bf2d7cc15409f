// Matching rules of the option-table parser, over the Updater option table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "OptionParser.h"

namespace {

// What the parser delivered for one option word: "TEXT" or "TEXT=ARG" for a
// match, "!unknown", "!ambiguous", "!missing", "!unexpected" for an error.
std::string Describe(const OptionParser& parser)
{
    // Text() is the canonical text from the table, not the word as typed, so a prefix such as "-O"
    // is described as "-OVERRIDE".
    switch (parser.Status()) {
    case OPTION_OK:
        // A null Argument means none was given; an empty string means "=" or an empty next word
        // supplied an empty argument, shown as "TEXT=".
        return parser.Argument() ? std::string(parser.Text()) + "=" + parser.Argument() : parser.Text();
    case OPTION_UNKNOWN: return "!unknown";
    case OPTION_AMBIGUOUS: return "!ambiguous";
    case OPTION_MISSING_ARGUMENT: return "!missing";
    case OPTION_UNEXPECTED_ARGUMENT: return "!unexpected";
    }
    // Reached only for a status outside the five handled above.
    return "?";
}

struct Parsed {
    std::vector<std::string> delivered;
    std::vector<std::string> words_after; // argv after parsing, program name left out
};

Parsed Parse(std::vector<std::string> words, const OptionEntry* table = UPDATER_OPTIONS)
{
    // The parser skips argv[0], so a program name is put in front as the real command line has
    // one.
    words.insert(words.begin(), "Updater");
    std::vector<char*> argv;
    // argv points into the strings of words, which outlive the parser, so the reordering the
    // parser does to argv can be read back afterwards.
    for (std::string& w : words)
        argv.push_back(w.data());
    OptionParser parser(static_cast<int>(argv.size()), argv.data(), table);
    Parsed parsed;
    while (parser.Next())
        parsed.delivered.push_back(Describe(parser));
    // Read only after Next() has returned false, when the parser has finished moving words.
    for (size_t i = 1; i < argv.size(); ++i)
        parsed.words_after.push_back(argv[i]);
    return parsed;
}

struct MatchCase {
    std::vector<std::string> words;
    std::vector<std::string> delivered;
};

class OptionMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(OptionMatching, DeliversTheExpectedOptions)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(Parse(c.words).delivered, c.delivered);
}

// Matching rules shown by these cases: an argument comes from "=" or the next word, never from
// text joined to the option; short options are not combined; a word is accepted when it is a
// prefix of one entry and has the same number of dashes; case matters.
INSTANTIATE_TEST_SUITE_P(
    UpdaterTable, OptionMatching,
    ::testing::Values(
        MatchCase{{}, {}},
        MatchCase{{"-D"}, {"-D"}},
        MatchCase{{"-d", "40F5849A"}, {"-d=40F5849A"}},
        MatchCase{{"-d=40F5849A"}, {"-d=40F5849A"}},
        MatchCase{{"-d="}, {"-d="}},                         // an empty "=" argument is still an argument
        MatchCase{{"-u=http://h:1/cgi/u?a=b"}, {"-u=http://h:1/cgi/u?a=b"}}, // only the first '=' splits
        MatchCase{{"-d40F5849A"}, {"!unknown"}},             // no attached arguments
        MatchCase{{"-DU"}, {"!unknown"}},                    // no joined short options
        MatchCase{{"-d", "-D"}, {"!missing", "-D"}},         // the next word is not consumed
        MatchCase{{"-D", "-d"}, {"-D", "!missing"}},
        MatchCase{{"-D=1"}, {"!unexpected"}},
        MatchCase{{"-D="}, {"!unexpected"}},
        MatchCase{{"-O"}, {"-OVERRIDE"}},
        MatchCase{{"-OVERR"}, {"-OVERRIDE"}},
        MatchCase{{"-OVERRID"}, {"-OVERRIDE"}},
        MatchCase{{"-OVERRIDE"}, {"-OVERRIDE"}},
        MatchCase{{"-OVERRIDES"}, {"!unknown"}},
        MatchCase{{"-override"}, {"!unknown"}},              // case-sensitive
        MatchCase{{"--h"}, {"--help"}},
        MatchCase{{"--hel"}, {"--help"}},
        MatchCase{{"--help"}, {"--help"}},
        MatchCase{{"-help"}, {"!unknown"}},                  // dash count must match
        MatchCase{{"---help"}, {"!unknown"}},
        MatchCase{{"--D"}, {"!unknown"}},
        MatchCase{{"-"}, {"!unknown"}},
        MatchCase{{"--"}, {"!unknown"}},
        MatchCase{{"-=x"}, {"!unknown"}},
        MatchCase{{"-h"}, {"-h"}},
        MatchCase{{"-H"}, {"-H"}},
        MatchCase{{"-x"}, {"!unknown"}},
        MatchCase{{"-X", "0x20", "-t", "TCPIP"}, {"-X=0x20", "-t=TCPIP"}},
        MatchCase{{"-X", "-1"}, {"!missing", "!unknown"}},
        MatchCase{{"-d", ""}, {"-d="}},
        MatchCase{{"-D", "-G", "-D"}, {"-D", "-G", "-D"}}));

TEST(OptionParser, APrefixOfTwoEntriesIsAmbiguous)
{
    // The table ends with an entry whose id is -1 and whose text is null.
    const OptionEntry table[] = {
        {1, "--alpha", OPTION_ARG_NONE},
        {2, "--alps", OPTION_ARG_NONE},
        {3, "--al", OPTION_ARG_REQUIRED},
        {-1, nullptr, OPTION_ARG_NONE},
    };
    // "--alp" is a prefix of both "--alpha" and "--alps", so it is refused rather than picking
    // one.
    EXPECT_EQ(Parse({"--alp"}, table).delivered, std::vector<std::string>{"!ambiguous"});
    // An exact match wins over being a prefix of other entries.
    EXPECT_EQ(Parse({"--al", "x"}, table).delivered, std::vector<std::string>{"--al=x"});
    // "--alph" is a prefix of "--alpha" only, so it matches that entry.
    EXPECT_EQ(Parse({"--alph"}, table).delivered, std::vector<std::string>{"--alpha"});
}

TEST(OptionParser, ReportsIdentifierAndCanonicalText)
{
    std::vector<std::string> words{"Updater", "-OV", "--he"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // argc 3 counts the program name, so exactly two option words are parsed.
    OptionParser parser(3, argv.data(), UPDATER_OPTIONS);
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.Id(), 1);
    EXPECT_STREQ(parser.Text(), "-OVERRIDE");
    // Word() keeps the text as typed, while Text() gives the table's full spelling.
    EXPECT_STREQ(parser.Word(), "-OV");
    EXPECT_EQ(parser.Argument(), nullptr);
    ASSERT_TRUE(parser.Next());
    EXPECT_EQ(parser.Id(), 0);
    EXPECT_STREQ(parser.Text(), "--help");
    EXPECT_FALSE(parser.Next());
    // Once the words are used up, further calls keep returning false.
    EXPECT_FALSE(parser.Next());
}

TEST(OptionParser, MovesNonOptionsBehindTheOptionsInOrder)
{
    // The parser moves each non-option behind the options; an option's argument stays with it.
    Parsed p = Parse({"first", "-D", "second", "-d", "40F5849A", "third", "-G"});
    EXPECT_EQ(p.delivered, (std::vector<std::string>{"-D", "-d=40F5849A", "-G"}));
    // Non-options keep their original order after the options: first, second, third.
    EXPECT_EQ(p.words_after,
              (std::vector<std::string>{"-D", "-d", "40F5849A", "-G", "first", "second", "third"}));
}

TEST(OptionParser, AMovedWordIsNotTakenAsAnArgument)
{
    // "stray" is moved behind "-d", but it is not then taken as its argument; "-d" stays without
    // one.
    Parsed p = Parse({"stray", "-d"});
    EXPECT_EQ(p.delivered, std::vector<std::string>{"!missing"});
    EXPECT_EQ(p.words_after, (std::vector<std::string>{"-d", "stray"}));
}

TEST(OptionParser, NoWordsOrNullArgvDeliverNothing)
{
    // A zero count with a null argv is accepted and yields no options.
    OptionParser empty(0, nullptr, UPDATER_OPTIONS);
    EXPECT_FALSE(empty.Next());
    char program[] = "Updater";
    char* argv[] = {program, nullptr};
    OptionParser only_program(1, argv, UPDATER_OPTIONS);
    EXPECT_FALSE(only_program.Next());
}

} // namespace
