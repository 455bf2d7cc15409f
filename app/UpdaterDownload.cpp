// Firmware downloads into the store: Download_Firmware and load_bird.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "BirdDownload.h"
#include "BuildPath.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterSteps.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// What the download worker found: whether the request was accepted, and
// what became of the data.
struct DownloadResult {
    bool accepted = false;
    BirdDownload::Outcome outcome = BirdDownload::Outcome::NoData;
    std::string cause;  // why a request was not accepted (the worker's own record)
};

// Runs the build request on a worker thread while the calling thread turns
// the spinner every 100 ms; the data is decoded into the store as it
// arrives, and checked and filed (or dropped) before the worker ends.
// Returns once the worker has been joined. The worker owns copies of
// everything but `download`, which the caller does not touch until then.
DownloadResult sDownloadWithSpinner(UpdaterDisplayInterface& display, const std::string& url, uint32_t serial,
                                    const std::string& version, const std::string& build, BirdDownload& download,
                                    bool no_cal)
{
    std::promise<DownloadResult> promise;
    std::future<DownloadResult> result = promise.get_future();
    std::thread worker([promise = std::move(promise), url, serial, version, build, out = &download,
                        no_cal]() mutable {
        DownloadResult done;
        try {
            done.accepted =
                UpdateServerRequest::GetBuild(serial, version.c_str(), build.c_str(), *out, url.c_str(), no_cal);
            if (done.accepted) {
                done.outcome = out->Finish();
            } else {
                done.cause = UpdateServerRequest::LastFailure();
                out->Abandon();
            }
        } catch (const std::exception& e) {
            out->Abandon();
            done = DownloadResult();
            done.cause = e.what();
        } catch (...) {
            out->Abandon();
            done = DownloadResult();
        }
        promise.set_value(done);
    });

    display.update_spinner(true, "Downloading");
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    DownloadResult done = result.get();
    worker.join();
    return done;
}

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string build_text, bool override, bool no_cal)
{
    // The requested build must be a decimal number and nothing else ("12x"
    // is refused, not read as 12).
    uint32_t build = 0;
    if (!build_text.empty() && !_parse_build_number(build_text, build, true)) {
        display.message(ERROR, "Build number '%s' must be an number", build_text.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = server_url.c_str();
    if (!_server_answers(display, url))
        return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Download_Firmware");
    if (!store)
        return 0;

    UpdaterStoreItem device;
    if (!store->FindDevice(serial, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error& e) {
            display.message(ERROR, "Could not create directory for storing BIRD file");
            display.message(ERROR, "%s", e.what());
            return 0;
        }
    }
    // The attribute file is rewritten after the download: one that cannot
    // be read would lose every entry it holds.
    if (device.attributes.Unreadable()) {
        display.message(ERROR, "Could not read the attribute file %s", device.attributes.FilePath().c_str());
        return 0;
    }

    // Asked even for a requested build: the download names the version too.
    std::string server_build;
    std::string version;
    if (!UpdateServerRequest::QueryBuild(serial, server_build, version, url)) {
        display.message(ERROR, "No build information for device: %s", UpdateServerRequest::LastFailure().c_str());
        return 0;
    }
    if (build == 0 && !_parse_build_number(server_build, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", server_build.c_str());
        build = 0;
    }

    display.message(INFO, "Retrieving build %u", build);
    if (override) {
        display.message(INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(INFO, "Validating build %u with server", build);
        if (!_valid_build(serial, build, url)) {
            display.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(INFO, "Build %u is valid", build);
    }

    // Nothing replaces the stored file unless it is a BIRD file that loads:
    // a later update installs whatever the store holds.
    build_text = std::to_string(build);
    std::string file = build_text + ".bird";
    BirdDownload download(BuildPath(device.Path().c_str(), file.c_str(), nullptr));
    DownloadResult done = sDownloadWithSpinner(display, server_url, serial, version, build_text, download, no_cal);
    if (!done.accepted) {
        display.message(ERROR, "Download failed");
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        if (!done.cause.empty())
            display.message(ERROR, "%s", done.cause.c_str());
        return 0;
    }
    switch (done.outcome) {
    case BirdDownload::Outcome::Filed:
        break;
    case BirdDownload::Outcome::WriteFailed:
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s/%s] (%d)\n",
                 static_cast<int>(download.WriteError()), device.Path().c_str(), file.c_str(), download.SysError());
        display.message(ERROR, "Failed to write file with %d", download.WriteError());
        return 0;
    case BirdDownload::Outcome::NotBase64:
        Log::log(DEBUG_Updater, "Download of build %u is not Base64\n", build);
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    case BirdDownload::Outcome::NotBird:
        Log::log(DEBUG_Updater, "Download of build %u is not a BIRD file that loads\n", build);
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    case BirdDownload::Outcome::NoData:
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    std::string now = KeyValueStore::TimeText();
    device.attributes.Add("LATEST_DOWNLOAD", file);
    device.attributes.Add("LAST_DOWNLOAD_DATE", now);
    device.attributes.Save(nullptr);
    return build;
}

BirdFile Updater::load_bird(const char* action, std::string bird_path, uint32_t serial, uint32_t build, bool download)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "load_bird");
    if (!store)
        return BirdFile();
    if (!bird_path.empty()) {
        display.message(INFO, "%s from Birdfile: %s", action, bird_path.c_str());
        return BirdFile(bird_path);
    }
    UpdaterStoreItem device = store->AddDevice(serial);
    display.message(INFO, "%s firmware with build: %u", action, build);
    std::string file = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(file);
    } catch (const std::runtime_error& e) {
        if (!download)
            throw std::runtime_error(std::string("Error reading birdfile: ") + e.what());
    }
    display.message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(file);
}
