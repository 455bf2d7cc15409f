// The build listings and the feature token: Get_BuildList, Get_BuildListLocal,
// Get_JWT, and the check of a build against the server's list.
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterSteps.h"

namespace {
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;
}

bool _parse_build_number(const std::string& text, uint32_t& build, bool whole)
{
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used, 10);
        // A requested build is the number itself, never its low 32 bits.
        if (whole && (used != text.size() || text.find('-') != std::string::npos || value > UINT32_MAX))
            return false;
        build = static_cast<uint32_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool _server_answers(UpdaterDisplayInterface& display, const char* url)
{
    if (UpdateServerRequest::ping(url))
        return true;
    display.message(ERROR, "Server request failed for %s: %s", url, UpdateServerRequest::LastFailure().c_str());
    return false;
}

bool _valid_build(uint32_t serial, uint32_t build, const char* url)
{
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (!_parse_build_number(entry.first, listed)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            listed = 0;
        }
        if (listed == build)
            return true;
    }
    return false;
}

Updater::BuildMap Updater::Get_BuildList(uint32_t serial, bool* answered)
{
    BuildMap builds;
    const char* url = server_url.c_str();
    if (answered)
        *answered = false;
    if (!_server_answers(display, url))
        return builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        display.message(ERROR, "Failed to retrieve builds for %08X: %s", serial,
                        UpdateServerRequest::LastFailure().c_str());
        builds.clear();
    } else if (answered) {
        *answered = true;
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial, bool* answered)
{
    std::string jwt;
    const char* url = server_url.c_str();
    if (answered)
        *answered = false;
    if (!_server_answers(display, url))
        return jwt;
    if (!UpdateServerRequest::GetDeviceJWT(serial, jwt, url)) {
        display.message(ERROR, "Failed to retrieve jwt for %08X: %s", serial,
                        UpdateServerRequest::LastFailure().c_str());
        jwt.clear();
    } else if (answered) {
        *answered = true;
    }
    return jwt;
}

Updater::BuildMap Updater::Get_BuildListLocal(uint32_t serial)
{
    BuildMap builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            std::string path = item.basePath + "/" + item.name;
            if (BirdFile::VerifyFile(path)) {
                try {
                    BirdFile bird(path);
                    std::string found = bird.GetVersion();
                    if (!found.empty()) {
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
                        version = found;
                    }
                } catch (const std::runtime_error&) {
                    // A file that verifies but does not load keeps the empty version.
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}
