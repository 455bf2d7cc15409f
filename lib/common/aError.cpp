/*
 * Turns result codes into static text. One table holds a name and a description for each code, in
 * the order of the code values, and both public lookups go through one clamping index function, so
 * any int value yields a string from the table.
 */
#include "aError.h"

namespace {
struct ErrorEntry {
    const char* name;
    const char* description;
};

// Indexed by the numeric code value, so entry n must describe code n. A new code needs its entry
// at the matching position, and aErrUnknown must stay last because it is the clamp target.
const ErrorEntry kErrors[] = {
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Zentrel command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
};

const ErrorEntry& sEntry(aErr code)
{
    // The cast to unsigned turns negative codes into huge values: -1 becomes 4294967295, which is
    // above 34, so it maps to aErrUnknown like any code past the end.
    unsigned index = static_cast<unsigned>(code);
    if (index > static_cast<unsigned>(aErrUnknown))
        index = aErrUnknown;
    return kErrors[index];
}
}  // namespace

const char* aError_GetErrorText(aErr code) { return sEntry(code).name; }

const char* aError_GetErrorDescription(aErr code) { return sEntry(code).description; }
