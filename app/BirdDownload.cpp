/*
 * Decodes Base64 text arriving in pieces into an AtomicFile, holding decoded bytes in pending_ and
 * writing them in runs of about 64 KiB. Data opens the temporary file on the first non-empty
 * piece, feeds the decoder at most kWriteBytes characters at a time, and flushes once pending_
 * reaches that size. Finish checks for errors in a fixed order, flushes the rest, checks the
 * temporary file as a BIRD file, and only then commits it. Every failing path abandons the
 * temporary file.
 */
#include "BirdDownload.h"

#include <utility>

#include "BirdFile.h"

namespace {

// Decoded bytes are written in pieces of about this size.
constexpr size_t kWriteBytes = size_t(64) << 10;

}  // namespace

BirdDownload::BirdDownload(std::string path) : path_(std::move(path)) {}

bool BirdDownload::Flush()
{
    if (pending_.empty())
        return true;
    // pending_ is cleared even on failure. The stored writeError_ then makes Data refuse every
    // later piece.
    aErr err = file_.Write(pending_.data(), pending_.size(), &sysError_);
    pending_.clear();
    if (err != aErrNone) {
        writeError_ = err;
        return false;
    }
    return true;
}

bool BirdDownload::Data(const char* text, size_t length)
{
    if (length == 0)
        return true;
    sawData_ = true;
    if (writeError_ != aErrNone || decoder_.Failed())
        return false;
    if (!file_.IsOpen()) {
        writeError_ = file_.Open(path_, &sysError_);
        if (writeError_ != aErrNone)
            return false;
        // After a flush pending_ is empty; without one it holds under kWriteBytes. Adding room for
        // one step's output means resize rarely reallocates.
        pending_.reserve(kWriteBytes + Base64Stream::MaxOutput(kWriteBytes));
    }
    while (length > 0) {
        size_t step = length < kWriteBytes ? length : kWriteBytes;
        size_t at = pending_.size();
        // Grow by the worst case, then shrink to what was produced. Example: a 65536-character
        // step needs (16384+1)*3 = 49155 bytes of room.
        pending_.resize(at + Base64Stream::MaxOutput(step));
        size_t produced = 0;
        bool ok = decoder_.Feed(text, step, pending_.data() + at, &produced);
        pending_.resize(at + produced);
        if (!ok)
            return false;  // no use reading on: it is not a firmware file
        decoded_ += produced;
        if (pending_.size() >= kWriteBytes && !Flush())
            return false;
        text += step;
        length -= step;
    }
    return true;
}

BirdDownload::Outcome BirdDownload::Finish()
{
    // Write errors are reported before the decoder's state, so a failed disk shows as WriteFailed
    // even when the text was also bad.
    if (writeError_ != aErrNone) {
        Abandon();
        return Outcome::WriteFailed;
    }
    if (!sawData_) {
        Abandon();
        return Outcome::NoData;
    }
    if (!decoder_.Finish()) {
        Abandon();
        return Outcome::NotBase64;
    }
    if (!Flush()) {
        Abandon();
        return Outcome::WriteFailed;
    }
    // The checks read the file as written, before it replaces anything.
    if (!BirdFile::CheckFile(file_.TemporaryPath())) {
        Abandon();
        return Outcome::NotBird;
    }
    writeError_ = file_.Commit(&sysError_);
    return writeError_ == aErrNone ? Outcome::Filed : Outcome::WriteFailed;
}

void BirdDownload::Abandon()
{
    pending_.clear();
    file_.Abandon();
}
