// Checking that a BIRD file loads without loading it: the header is tested,
// the body inflated piece by piece and its block records followed as they
// come, with the rules of Load (BirdFile.cpp): the body at most 8x the
// compressed length and at least 8 bytes, no block record running past the
// end of the body, no loader or firmware block without its load address.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "BirdFile.h"

namespace {

constexpr size_t kHeaderSize = 6;
constexpr uint64_t kMaxCompressed = 0xFFFFFFFFu / 8;
constexpr size_t kPiece = size_t(64) << 10;

// Follows the block records of a body as its bytes arrive. A record starts
// wherever more than 4 bytes remain, so a 5-byte record header is always a
// record; what is left at the end (4 bytes or fewer) is the checksum.
class BodyScanner {
public:
    void Feed(const uint8_t* p, size_t n)
    {
        size_ += n;
        while (n > 0 && !failed_) {
            if (skip_ > 0) {
                size_t step = skip_ < n ? static_cast<size_t>(skip_) : n;
                skip_ -= step;
                p += step;
                n -= step;
                continue;
            }
            size_t want = (counted_ ? 5 : 4) - have_;
            size_t step = want < n ? want : n;
            memcpy(header_ + have_, p, step);
            have_ += step;
            p += step;
            n -= step;
            if (have_ < (counted_ ? 5u : 4u))
                continue;
            have_ = 0;
            if (!counted_) {
                counted_ = true;
                continue;
            }
            uint8_t type = header_[0] & BIRD_FILE_TYPE_MASK;
            uint32_t length = (uint32_t(header_[1]) << 24) | (uint32_t(header_[2]) << 16) |
                              (uint32_t(header_[3]) << 8) | uint32_t(header_[4]);
            if ((type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE) && length < 4)
                failed_ = true;
            skip_ = length;
        }
    }
    // The body ended: a block cut short fails, as does a body under 8 bytes.
    bool End() const { return !failed_ && size_ >= 8 && skip_ == 0; }

private:
    uint8_t header_[5] = {};
    size_t have_ = 0;
    bool counted_ = false;  // the block count field is behind us
    uint64_t skip_ = 0;     // data bytes of the current block still to come
    uint64_t size_ = 0;
    bool failed_ = false;
};

// Inflates the compressed part as it is read, into the scanner.
class BodyInflater {
public:
    explicit BodyInflater(uint64_t compressed) : capacity_(8 * compressed), out_(new uint8_t[kPiece])
    {
        memset(&z_, 0, sizeof(z_));
        ready_ = inflateInit(&z_) == Z_OK;
    }
    ~BodyInflater()
    {
        if (ready_)
            inflateEnd(&z_);
    }
    BodyInflater(const BodyInflater&) = delete;
    BodyInflater& operator=(const BodyInflater&) = delete;

    // False once the stream is known bad or too large; bytes after its end are ignored.
    bool Feed(const uint8_t* p, size_t n)
    {
        if (!ready_ || failed_)
            return false;
        z_.next_in = const_cast<Bytef*>(p);
        z_.avail_in = static_cast<uInt>(n);
        while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0)) {
            z_.next_out = out_.get();
            z_.avail_out = static_cast<uInt>(kPiece);
            int z = inflate(&z_, Z_NO_FLUSH);
            size_t made = kPiece - z_.avail_out;
            inflated_ += made;
            if (inflated_ > capacity_) {
                failed_ = true;
                return false;
            }
            scanner_.Feed(out_.get(), made);
            if (z == Z_STREAM_END) {
                ended_ = true;
            } else if (z == Z_BUF_ERROR && made == 0) {
                break;  // needs more input
            } else if (z != Z_OK) {
                failed_ = true;
                return false;
            }
        }
        return true;
    }
    bool End() const { return ready_ && !failed_ && ended_ && scanner_.End(); }

private:
    z_stream z_;
    bool ready_ = false;
    bool failed_ = false;
    bool ended_ = false;
    uint64_t capacity_;
    uint64_t inflated_ = 0;
    std::unique_ptr<uint8_t[]> out_;
    BodyScanner scanner_;
};

bool sHeaderAndSize(const uint8_t* header, uint64_t size)
{
    return size > kHeaderSize && size - kHeaderSize <= kMaxCompressed && BirdFile::VerifyBytes(header, kHeaderSize);
}

}  // namespace

bool BirdFile::CheckBytes(const uint8_t* bytes, size_t size)
{
    if (!bytes || !sHeaderAndSize(bytes, size))
        return false;
    BodyInflater body(size - kHeaderSize);
    const uint8_t* p = bytes + kHeaderSize;
    size_t left = size - kHeaderSize;
    while (left > 0) {
        size_t step = left < kPiece ? left : kPiece;
        if (!body.Feed(p, step))
            return false;
        p += step;
        left -= step;
    }
    return body.End();
}

bool BirdFile::CheckFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    uint8_t header[kHeaderSize];
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && pread(fd, header, kHeaderSize, 0) == ssize_t(kHeaderSize) &&
              sHeaderAndSize(header, static_cast<uint64_t>(info.st_size));
    if (ok) {
        BodyInflater body(static_cast<uint64_t>(info.st_size) - kHeaderSize);
        std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
        uint64_t left = static_cast<uint64_t>(info.st_size) - kHeaderSize;
        off_t at = kHeaderSize;
        while (ok && left > 0) {
            ssize_t got = pread(fd, piece.get(), left < kPiece ? static_cast<size_t>(left) : kPiece, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ok = false;
                break;
            }
            ok = body.Feed(piece.get(), static_cast<size_t>(got));
            at += got;
            left -= static_cast<uint64_t>(got);
        }
        ok = ok && body.End();
    }
    close(fd);
    return ok;
}
