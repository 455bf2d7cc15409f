/*
 * Builds the Updater from its texts and opens the store for one operation, turning a
 * std::runtime_error from the UpdaterStore constructor into an error message on the display and a
 * null result.
 */
#include "Updater.h"

#include <stdexcept>

Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& updater_display)
    : server_url(url ? url : ""), store_path(path ? path : ""), display(updater_display)
{
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& store_path,
                                                  const char* caller)
{
    try {
        return std::make_unique<UpdaterStore>(store_path);
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller ? caller : "", e.what());
    }
    return nullptr;
}
