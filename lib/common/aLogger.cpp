// A thread that calls a drain procedure again and again while enabled, with
// an output file opened for appending.
#include <cstdlib>
#include <new>

#include "aLink.h"

namespace {

// The logger whose thread this is, if any.
thread_local const aLogger* tRunningLogger = nullptr;

// Records its logger in a thread-local so that aLogger_Disable and aLogger_Destroy, if called from
// inside the drain procedure, can tell they run on this thread. The flag is only rechecked between
// drain calls, so each call must return for the thread to stop.
void* sRunLog(void* arg)
{
    aLogger* logger = static_cast<aLogger*>(arg);
    tRunningLogger = logger;
    while (logger->enabled.load())
        logger->drain(logger->file, logger->argument);
    return nullptr;
}

}  // namespace

aLogger* aLogger_Create(uint32_t argument, aLoggerDrainProc drain, const char* path)
{
    if (!drain || !path)
        return nullptr;
    aFile* file = aFile_Open(path, aFileModeAppend);
    if (!file)
        return nullptr;
    aFile_SetUnbuffered(file);
    aLogger* logger = new (std::nothrow) aLogger();
    if (!logger) {
        aFile_Close(&file);
        return nullptr;
    }
    // Every field is set here, after the file is open; the check word goes in last, so
    // aVALIDLOGGER passes only for a logger that is fully set up.
    logger->argument = argument;
    logger->drain = drain;
    logger->file = file;
    logger->thread = nullptr;
    logger->enabled = 0;
    logger->check = aLOGGER_CHECK;
    return logger;
}

aErr aLogger_Enable(aLogger* logger)
{
    if (!aVALIDLOGGER(logger))
        return aErrParam;
    // A running thread makes Enable a no-op, so calling it twice starts one thread.
    if (logger->thread)
        return aErrNone;
    // Set before the thread exists; otherwise the loop could read 0 and end at once. It is cleared
    // again if the thread cannot be made.
    logger->enabled = 1;
    logger->thread = aThread_Create(sRunLog, logger);
    if (!logger->thread) {
        logger->enabled = 0;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger)
{
    if (!aVALIDLOGGER(logger))
        return aErrParam;
    // From the logger's own thread this returns aErrNone without stopping anything, since that
    // thread cannot wait for itself.
    if (tRunningLogger == logger || !logger->thread)
        return aErrNone;
    // Cleared first so the loop ends once the current drain call returns, before the thread is
    // destroyed.
    logger->enabled = 0;
    return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger)
{
    if (!logger || !aVALIDLOGGER(*logger))
        return aErrParam;
    if (tRunningLogger == *logger)  // its own thread cannot join itself
        return aErrBusy;
    // The logger is freed whatever Disable returned; that result is only passed back to the
    // caller.
    aErr result = aLogger_Disable(*logger);
    aFile_Close(&(*logger)->file);
    (*logger)->check = 0;
    delete *logger;
    *logger = nullptr;
    return result;
}
