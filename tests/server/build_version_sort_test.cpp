/*
 * Checks how UpdateServerRequest splits a dotted version, compares two build entries by version,
 * and sorts a build map newest first. Each test walks a table of cases, and SCOPED_TRACE names the
 * input that failed. The expected results show that each of the three parts is compared by its low
 * 8 bits only. Conversion failures are seen through the DEBUG_ServerComm trace. The sort tests
 * require every entry to come back exactly once, in the same order on every call, with unreadable
 * versions placed after all readable ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UpdateServerRequest.h"
#include "update_server_stand_in.h"

namespace {

using Entry = UpdateServerRequest::BuildEntry;
using Parts = std::vector<std::string>;

// Reduces sorted entries to their build keys, so an expected order can be written as a plain list
// of strings.
std::vector<std::string> Keys(const std::vector<Entry>& entries)
{
    std::vector<std::string> keys;
    for (const auto& e : entries)
        keys.push_back(e.first);
    return keys;
}

// A result is given only for exactly three dot-separated fields, and fields may be empty, as ".."
// shows; two, four or no dots give an empty vector.
TEST(SplitZentrelVersion, ExactlyThreePartsOrNone)
{
    struct Case {
        const char* version;
        Parts parts;
    } cases[] = {
        {"1.2.3", {"1", "2", "3"}},
        {"10.256.x", {"10", "256", "x"}},
        {"..", {"", "", ""}},
        {"1.2", {}},
        {"1.2.3.4", {}},
        {"", {}},
        {"123", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(UpdateServerRequest::SplitZentrelVersion(c.version), c.parts);
    }
}

// The parts are compared by their low 8 bits. For example 1.257.0 reads as 1.1.0, which is newer
// than 1.0.9; 1.256.0 reads as 1.0.0, so neither is newer; and -1 reads as 255, which beats 254.
TEST(SortVersion, TrueExactlyWhenTheFirstIsNewer)
{
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"2.0.0", "1.10.3", true},  {"1.10.3", "2.0.0", false}, {"1.10.3", "1.9.9", true},
        {"1.9.10", "1.9.9", true},  {"1.2.3", "1.2.3", false},  {"1.256.0", "1.0.0", false},
        {"1.0.0", "1.256.0", false}, {"1.257.0", "1.0.9", true}, {"0.0.1", "0.0.0", true},
        {"1.2", "1.0.0", false},    {"1.2", "1.3", false},     {"-1.0.0", "254.0.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(UpdateServerRequest::_sortVersion({"x", c.a}, {"y", c.b}), c.newer);
    }
}

// A failed conversion makes both argument orders return false, so the pair counts as equal.
TEST(SortVersion, ConversionFailuresAreTracedAndCompareFalse)
{
    struct Case {
        const char* a;
        const char* b;
        bool traced;
    } cases[] = {
        {"1.x.0", "1.0.0", true},   // stoi fails
        {"1.2.3", "1.2", true},     // only one side has three parts
        {"1.2", "1.2.3", true},
        {"1.99999999999.0", "1.0.0", true},  // out of int range
        {"1.2", "4.5", false},      // neither has three parts: nothing to convert
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        TraceCapture trace(DEBUG_ServerComm);
        EXPECT_FALSE(UpdateServerRequest::_sortVersion({"x", c.a}, {"y", c.b}));
        // Reversing the arguments must also give false, so neither side may win by default when
        // conversion fails.
        EXPECT_FALSE(UpdateServerRequest::_sortVersion({"y", c.b}, {"x", c.a}));
        std::string text = trace.Text();
        // Using rfind at position 0 checks only that the captured text starts with the message.
        if (c.traced)
            EXPECT_EQ(text.rfind("_sortVersion: Exception converting version: ", 0), 0u) << text;
        else
            EXPECT_EQ(text, "");
    }
}

// In the third case, 300 keeps its low 8 bits as 44, which beats 43, so build 5 comes first. An
// empty map gives an empty vector.
TEST(SortBuildsByVersion, NewestVersionFirst)
{
    struct Case {
        UpdateServerRequest::BuildMap builds;
        std::vector<std::string> order;
    } cases[] = {
        {{{"100", "2.0.0"}, {"101", "1.10.3"}, {"102", "1.9.9"}}, {"100", "101", "102"}},
        {{{"1", "0.0.1"}, {"2", "3.0.0"}, {"3", "1.0.255"}, {"4", "1.1.0"}}, {"2", "4", "3", "1"}},
        {{{"5", "1.300.0"}, {"6", "1.43.0"}}, {"5", "6"}},  // 300 counts as 44
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Keys(UpdateServerRequest::SortBuildsByVersion(c.builds)), c.order);
    }
}

TEST(SortBuildsByVersion, VersionsThatCannotBeComparedKeepTheSortInBounds)
{
    // Unparsable versions are "equal" to everything, which no sort predicate
    // should be; the result must still hold every entry exactly once, and be
    // the same on every call.
    UpdateServerRequest::BuildMap builds;
    const char* odd[] = {"", "1.2", "x.y.z", "1.2.3.4", "beta"};
    for (int i = 0; i < 300; ++i) {
        // Every third build takes one of the odd versions, chosen by i % 5. The others get a major
        // part of 0 to 6, a minor part of 0 to 299 (so some wrap past 255) and a patch part of 0
        // to 12.
        std::string version = i % 3 == 0 ? odd[i % 5]
                                         : std::to_string((i * 37) % 7) + "." + std::to_string((i * 11) % 300) +
                                               "." + std::to_string(i % 13);
        builds.emplace(std::to_string(1000 + i), version);
    }
    TraceCapture trace(DEBUG_ServerComm);  // keeps the conversion lines out of the test output
    std::vector<Entry> sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    // This assumes the map iterates in ascending key order. The sorted copy of the result then
    // matches it only if every entry appears exactly once.
    std::vector<Entry> expected(builds.begin(), builds.end());
    std::vector<Entry> got = sorted;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // A second call must give the identical order, so ties among unreadable entries must be
    // settled the same way each time.
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(builds), sorted);

    // Without the odd ones, the order is total and strictly by version.
    UpdateServerRequest::BuildMap clean;
    // Only versions made of digits and dots that split into three parts are kept, because only
    // these can all be converted.
    for (const auto& [build, version] : builds)
        if (version.find_first_not_of("0123456789.") == std::string::npos &&
            !UpdateServerRequest::SplitZentrelVersion(version).empty())
            clean.emplace(build, version);
    std::vector<Entry> ordered = UpdateServerRequest::SortBuildsByVersion(clean);
    // Checking neighbours is enough here, since a comparison over readable versions only is
    // transitive.
    for (size_t i = 1; i < ordered.size(); ++i)
        EXPECT_FALSE(UpdateServerRequest::_sortVersion(ordered[i], ordered[i - 1]))
            << ordered[i].second << " before " << ordered[i - 1].second;
}

// In the fourth case, "3" (1.256.0) reads as 1.0.0, the same as "2", so the two stay in key order
// after "1" (1.0.1), and the unreadable "0" goes last.
TEST(SortBuildsByVersion, EntriesThatCannotBeComparedGoLastAndLeaveTheRestInOrder)
{
    struct Case {
        UpdateServerRequest::BuildMap builds;
        std::vector<std::string> order;
    } cases[] = {
        // One unreadable version among readable ones.
        {{{"1130", "1.4.0"}, {"1021", "1.2.7"}, {"1100", "1100.txt"}, {"1204", "1.10.2"}, {"1187", "1.9.15"}},
         {"1204", "1187", "1130", "1021", "1100"}},
        // Several, each kind of unreadable: in build text order after the rest.
        {{{"9", ""}, {"8", "2.0.0"}, {"7", "1.2"}, {"6", "x.y.z"}, {"5", "1.0.0"}, {"4", "1.2.3.4"}},
         {"8", "5", "4", "6", "7", "9"}},
        // Nothing readable: build text order.
        {{{"b", "beta"}, {"a", ""}}, {"a", "b"}},
        // Equal versions keep build text order; low 8 bits as before.
        {{{"3", "1.256.0"}, {"2", "1.0.0"}, {"1", "1.0.1"}, {"0", "?"}}, {"1", "2", "3", "0"}},
    };
    // One capture for all cases keeps the conversion messages out of the test output.
    TraceCapture trace(DEBUG_ServerComm);
    for (const Case& c : cases) {
        std::vector<Entry> sorted = UpdateServerRequest::SortBuildsByVersion(c.builds);
        EXPECT_EQ(Keys(sorted), c.order);
        // Every pair the comparison can read is in its order.
        for (size_t i = 0; i < sorted.size(); ++i)
            for (size_t j = i + 1; j < sorted.size(); ++j)
                EXPECT_FALSE(UpdateServerRequest::_sortVersion(sorted[j], sorted[i]))
                    << sorted[j].second << " after " << sorted[i].second;
    }
}

}  // namespace
