// A firmware download filed as it arrives: the Base64 data line of a GetBuild
// reply is decoded piece by piece into a hidden temporary file beside the
// build's file. Once the reply has ended, Finish checks the whole file as
// written (Base64 complete, a BIRD file that loads) and only then flushes it,
// once, and renames it over the build's file. Until then, and after any
// failure, the store holds what it held before; the temporary file is
// removed. Memory use stays small whatever the size of the build.
#ifndef ZT_BIRDDOWNLOAD_H
#define ZT_BIRDDOWNLOAD_H

#include <cstddef>
#include <string>
#include <vector>

#include "AtomicWrite.h"
#include "Base64Stream.h"
#include "UpdateServerReply.h"
#include "aError.h"

class BirdDownload : public BuildDataSink {
public:
    enum class Outcome {
        Filed,        // the build's file is in place
        NoData,       // the reply carried no data
        NotBase64,    // the data is not (complete) Base64
        NotBird,      // the decoded file is no BIRD file that loads
        WriteFailed,  // the file could not be written, flushed or renamed
    };

    // path: the build's file in the store; nothing is created before data comes.
    explicit BirdDownload(std::string path);

    bool Data(const char* text, size_t length) override;
    // After the reply has ended (and only then): checks, then files it.
    Outcome Finish();
    // Drops whatever was written (a failed request).
    void Abandon();

    // For WriteFailed: the store's error code and errno.
    aErr WriteError() const { return writeError_; }
    int SysError() const { return sysError_; }
    // Decoded bytes so far.
    size_t Size() const { return decoded_; }

private:
    bool Flush();

    std::string path_;
    AtomicFile file_;
    Base64Stream decoder_;
    std::vector<unsigned char> pending_;  // decoded, not yet written
    size_t decoded_ = 0;
    bool sawData_ = false;
    aErr writeError_ = aErrNone;
    int sysError_ = 0;
};

#endif
