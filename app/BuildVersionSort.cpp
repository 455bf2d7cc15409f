// Version ordering of build lists: newest "major.minor.patch" first.
#include <algorithm>
#include <exception>
#include <string>

#include "Log.h"
#include "UpdateServerRequest.h"
#include "aVersion.h"

std::vector<std::string> UpdateServerRequest::SplitZentrelVersion(std::string version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b)
{
    std::vector<std::string> va = SplitZentrelVersion(a.second);
    std::vector<std::string> vb = SplitZentrelVersion(b.second);
    if (va.empty() && vb.empty())
        return false;
    uint8_t pa[3];
    uint8_t pb[3];
    try {
        // Each part counts by its low 8 bits, as a packed version holds it.
        for (size_t i = 0; i < 3; ++i) {
            pa[i] = static_cast<uint8_t>(static_cast<unsigned>(std::stoi(va.at(i))));
            pb[i] = static_cast<uint8_t>(static_cast<unsigned>(std::stoi(vb.at(i))));
        }
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return false;
    }
    return !aVersion_IsAtLeastCompare(pb[0], pb[1], pb[2], pa[0], pa[1], pa[2]);
}

namespace {

// Whether _sortVersion can read the version: three parts, each a number.
bool sComparable(const std::string& version)
{
    std::vector<std::string> parts = UpdateServerRequest::SplitZentrelVersion(version);
    if (parts.empty())
        return false;
    try {
        for (const std::string& part : parts)
            (void)std::stoi(part);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::vector<UpdateServerRequest::BuildEntry> UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds)
{
    // Versions that cannot be read compare with nothing, so _sortVersion
    // alone is no strict weak order, and one such entry could scramble the
    // whole list. The readable versions come first, newest first as
    // _sortVersion orders them; the others follow in build text order.
    std::vector<std::pair<bool, BuildEntry>> keyed;
    keyed.reserve(builds.size());
    for (const auto& entry : builds)
        keyed.emplace_back(sComparable(entry.second), entry);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first)
            return _sortVersion(a.second, b.second);
        return a.first && !b.first;
    });
    std::vector<BuildEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed)
        sorted.push_back(std::move(entry.second));
    return sorted;
}
