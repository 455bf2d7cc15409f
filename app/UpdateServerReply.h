// The update server's reply grammar. Each parser takes a fetched reply,
// refuses it unless the status is 200 and the first line begins with "ok",
// and then reads the lines that follow. The body is tokenised in place.
// Failures are logged under DEBUG_ServerComm; nothing throws.
#ifndef ZT_UPDATESERVERREPLY_H
#define ZT_UPDATESERVERREPLY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "HTTPRequest.h"

class UpdateServerReply {
public:
    static bool Ping(HTTPResponse& rsp);
    static bool QueryBuild(HTTPResponse& rsp, std::string& build, std::string& version);
    // A data line is taken out of the body, which is left empty.
    static bool GetBuild(HTTPResponse& rsp, std::string& data);
    static bool GetBuildList(HTTPResponse& rsp, std::map<std::string, std::string>& builds);
    static bool GetRecoveryInfo(HTTPResponse& rsp, uint32_t* serial, uint32_t* build);
    static bool GetDeviceJWT(HTTPResponse& rsp, std::string& jwt);
};

// Takes the data line of a GetBuild reply piece by piece as it arrives.
class BuildDataSink {
public:
    virtual ~BuildDataSink() = default;
    // The next piece of the data line's text, never its line end. False
    // stops the download: the sink has seen enough to refuse it.
    virtual bool Data(const char* text, size_t length) = 0;
};

// A GetBuild reply read as it arrives: the body is never held. It applies
// the grammar of UpdateServerReply::GetBuild (status 200, a first line that
// begins with "ok", empty lines skipped, the next line the data, a "\r"
// ending it no data) and hands the data line on to a BuildDataSink.
class BuildReplyReader : public HTTPBodySink {
public:
    explicit BuildReplyReader(BuildDataSink& sink) : sink_(sink) {}
    bool Receive(HTTPResponse& rsp, const char* data, size_t length) override;
    // After the GET: true when the reply was accepted, even without a data
    // line; a refusal is logged as UpdateServerReply::GetBuild logs it.
    bool Accepted(HTTPResponse& rsp) const;
    // True when the sink stopped the download (the GET threw for that).
    bool StoppedBySink() const { return stopped_; }
    // Why a status 200 reply was not accepted, for the user: the server's
    // own first line, control bytes shown as '?', cut to 80 characters.
    std::string Refusal() const;

private:
    enum class State { BeforeFirst, First, RestOfFirst, BeforeData, Data, After, Refused };
    bool Hand(const char* text, size_t length);

    BuildDataSink& sink_;
    State state_ = State::BeforeFirst;
    size_t firstLength_ = 0;
    size_t returns_ = 0;  // "\r"s held back: data only when more data follows
    bool stopped_ = false;
    std::string firstLine_;  // the reply's first line, as much as Refusal shows
    bool firstLineDone_ = false;
};

#endif
