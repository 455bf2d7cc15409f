// RFC 4648 Base64 decoded as it arrives, piece by piece, with the strictness
// of UpdateServerRequest::base64_decode: the standard alphabet only, '='
// only to fill the last group, the whole text a multiple of 4 characters.
// Line ends are no part of the text here; the caller cuts them off.
#ifndef ZT_BASE64STREAM_H
#define ZT_BASE64STREAM_H

#include <cstddef>

class Base64Stream {
public:
    // Room the output of one Feed of `length` characters may need.
    static size_t MaxOutput(size_t length) { return (length / 4 + 1) * 3; }

    // Decodes the next piece into out (room for MaxOutput(length) bytes) and
    // sets *produced to the bytes written. False, from then on, once the text
    // so far cannot be Base64: a character outside the alphabet, a misplaced
    // '=', or anything after the group that ended with '='.
    bool Feed(const char* text, size_t length, unsigned char* out, size_t* produced);
    // True when the text ended where it may: a whole number of groups and no
    // fault seen.
    bool Finish() const { return !bad_ && pending_ == 0; }
    bool Failed() const { return bad_; }

private:
    size_t Group(const unsigned char* group, unsigned char* out);

    unsigned char held_[4] = {};
    size_t pending_ = 0;  // characters of an unfinished group held back
    bool filled_ = false;  // the group with '=' fill was the last one
    bool bad_ = false;
};

#endif
