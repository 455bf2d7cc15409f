#include "Updater.h"

Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& updater_display)
    : server_url(url ? url : ""), store_path(path ? path : ""), display(updater_display)
{
}
