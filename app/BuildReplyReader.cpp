// The GetBuild reply read as it arrives (see UpdateServerReply.h).
#include <algorithm>
#include <cstring>

#include "Log.h"
#include "UpdateServerReply.h"

namespace {

// Of a refused or failed reply's body, this much is kept for the trace.
constexpr size_t kKeptErrorBytes = size_t(64) << 10;

}  // namespace

bool BuildReplyReader::Hand(const char* text, size_t length)
{
    // An empty piece skips the sink, so it can never stop the reader.
    if (length == 0)
        return true;
    // Once the sink refuses data, stopped_ is set and false passes out through Receive, ending the
    // read.
    if (!sink_.Data(text, length)) {
        stopped_ = true;
        return false;
    }
    return true;
}

bool BuildReplyReader::Receive(HTTPResponse& rsp, const char* data, size_t length)
{
    // A non-200 body is only collected into rsp, up to kKeptErrorBytes, for the log in Accepted;
    // e.g. with 65,000 bytes already held, only 536 bytes of this piece are kept and the rest
    // dropped, still returning true.
    if (rsp.get_status() != 200) {
        size_t room = kKeptErrorBytes - std::min(rsp.response.size(), kKeptErrorBytes);
        rsp.process(data, std::min(room, length));
        return true;
    }
    const char* end = data + length;
    // Records the first line for Refusal apart from the state machine: at most 80 characters, CRs
    // dropped, control and non-ASCII bytes shown as '?'. A newline before any text does not end it
    // because the line is still empty.
    for (const char* q = data; q < end && !firstLineDone_; ++q) {
        if (*q == '\n')
            firstLineDone_ = !firstLine_.empty();
        else if (*q != '\r' && firstLine_.size() < 80)
            firstLine_ += (static_cast<unsigned char>(*q) < 0x20 || static_cast<unsigned char>(*q) >= 0x7F) ? '?' : *q;
    }
    const char* p = data;
    while (p < end) {
        // Leading newlines are skipped, the first line must begin "ok" and its rest is ignored,
        // blank lines follow, then one data line goes to the sink and anything after it is
        // ignored.
        switch (state_) {
        case State::BeforeFirst:
            if (*p == '\n') {
                ++p;
                break;
            }
            state_ = State::First;
            [[fallthrough]];
        case State::First:
            // Only the first two characters of the first line count.
            if (*p == '\n' || firstLength_ == 2) {
                state_ = firstLength_ == 2 ? State::RestOfFirst : State::Refused;
                break;
            }
            // firstLength_ persists across calls, so "o" and "k" arriving in separate pieces still
            // match; "OK", "no" or "o\n" are refused.
            if (*p != "ok"[firstLength_]) {
                state_ = State::Refused;
                break;
            }
            ++firstLength_;
            ++p;
            break;
        case State::RestOfFirst: {
            const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            // No newline yet, so the state stays and the next piece continues the search for the
            // end of the first line.
            if (!line_end)
                return true;
            // p is left on the newline itself, which BeforeData then skips as an empty line.
            p = line_end;
            state_ = State::BeforeData;
            break;
        }
        case State::BeforeData:
            if (*p == '\n') {
                ++p;
                break;
            }
            state_ = State::Data;
            [[fallthrough]];
        case State::Data: {
            // The text up to the line end, less the "\r"s that end it; held
            // back "\r"s followed by more text were data after all.
            const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = line_end ? line_end : end;
            const char* text_end = stop;
            while (text_end > p && text_end[-1] == '\r')
                --text_end;
            // CRs held back at the end of an earlier piece were followed by more text, so they
            // were data; they go out in chunks of up to 16 from kReturns, before this text.
            if (text_end > p && returns_ > 0) {
                static const char kReturns[] = "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r";
                while (returns_ > 0) {
                    size_t n = std::min(returns_, sizeof(kReturns) - 1);
                    if (!Hand(kReturns, n))
                        return false;
                    returns_ -= n;
                }
            }
            if (!Hand(p, static_cast<size_t>(text_end - p)))
                return false;
            // Trailing CRs are counted rather than handed on, because the line end may come in the
            // next piece; "ab\r" then "\n" hands "ab" only, while "ab\r" then "c\n" hands "ab",
            // "\r", "c".
            returns_ += static_cast<size_t>(stop - text_end);
            if (!line_end)
                return true;
            returns_ = 0;
            state_ = State::After;
            // Skipping to the end makes sure only one data line ever reaches the sink.
            p = end;
            break;
        }
        case State::After:
        case State::Refused:
            return true;
        }
    }
    return true;
}

std::string BuildReplyReader::Refusal() const
{
    if (firstLine_.empty())
        return "the server sent an empty reply";
    return "the server refused: " + firstLine_;
}

bool BuildReplyReader::Accepted(HTTPResponse& rsp) const
{
    if (rsp.get_status() != 200) {
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", "GetBuild", static_cast<int>(rsp.get_status()),
                 rsp.get_response());
        return false;
    }
    // "ok" alone as the whole body is a first line too.
    bool accepted = state_ == State::RestOfFirst || state_ == State::BeforeData || state_ == State::Data ||
                    state_ == State::After || (state_ == State::First && firstLength_ == 2);
    if (!accepted) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", "GetBuild", rsp.get_request().c_str());
        return false;
    }
    return true;
}
