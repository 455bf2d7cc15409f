/*
 * Imitates an ISP boot ROM as a state machine fed one byte at a time. Receive gathers bytes into
 * lines, and Line hands each line to the handler for the current state: the "?" autobaud, the
 * "Synchronized" handshake, the crystal frequency, then commands. CommandLine splits a command
 * into tokens, applies any configured fault, checks the arguments and answers through Status. W
 * and R move into WriteData and ReadWait, where uuencoded lines and checksums are exchanged in
 * blocks until the count is done. P marks sectors in prepared_ for one following E or C, and
 * unlocked_ (set by U) gates E, C and G.
 */
#include "boot_rom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "uucode.h"

namespace {

// ISP status codes of the boot ROM.
enum {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

// R sends 45 bytes per uuencoded line. Both W and R put a checksum after each 20 lines. Input past
// kMaxLine characters is dropped instead of growing line_.
constexpr unsigned kBytesPerLine = 45;
constexpr unsigned kLinesPerChecksum = 20;
constexpr size_t kMaxLine = 256;

// Splits on runs of whitespace, so leading, trailing or repeated spaces give no empty tokens: "W
// 1 2 " yields three tokens.
std::vector<std::string> sTokens(const std::string& line)
{
    std::vector<std::string> tokens;
    std::istringstream in(line);
    std::string token;
    while (in >> token)
        tokens.push_back(token);
    return tokens;
}

// A decimal number of up to 32 bits, digits only.
bool sNumber(const std::string& text, uint32_t& value)
{
    // The 10-digit cap keeps v within 64 bits (at most 9999999999) before the 32-bit check at the
    // end. Leading zeros count toward the cap, and signs, spaces and the empty string are refused.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A plain byte sum that wraps modulo 2^32. W and R both use it for their checksums, and an empty
// block sums to 0.
uint32_t sSum(const uint8_t* data, size_t count)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += data[i];
    return sum;
}

std::string sDec(uint64_t v) { return std::to_string(v); }

}  // namespace

// With startSynced the autobaud, handshake and crystal steps are skipped and commands are accepted
// at once.
BootRom::BootRom(const BootRomConfig& config, DevicePort& port)
    : config_(config), port_(port), state_(config.startSynced ? State::Command : State::Autobaud)
{
}

void BootRom::Receive(uint8_t byte)
{
    // After a successful G, every byte is ignored until Reset.
    if (state_ == State::Running)
        return;
    // While waiting for autobaud, any byte other than '?' is dropped without echo.
    if (state_ == State::Autobaud) {
        if (byte == '?') {
            port_.Note("autobaud: ?");
            port_.Send("Synchronized\r\n");
            state_ = State::SyncWait;
            line_.clear();
            crPending_ = false;
        }
        return;
    }
    // A CR followed by anything but LF ends its line here, before this byte is handled; the byte
    // then starts the next line.
    if (crPending_ && byte != '\n') {
        crPending_ = false;
        std::string line;
        line.swap(line_);
        Line(line);
        // If that line started user code or fell back to autobaud, this byte must not be echoed or
        // kept.
        if (state_ == State::Running || state_ == State::Autobaud)
            return;
    }
    // The echo goes out before the line is handled, so an echoed LF comes ahead of the answer to
    // its line.
    if (echo_)
        port_.Send(std::string(1, static_cast<char>(byte)));
    // A lone CR can't end the line yet: a following LF, another byte or Quiet decides.
    if (byte == '\r') {
        crPending_ = true;
        return;
    }
    if (byte == '\n') {
        crPending_ = false;
        std::string line;
        line.swap(line_);
        Line(line);
        return;
    }
    // The host repeats "?" until it hears "Synchronized".
    if (state_ == State::SyncWait && byte == '?' && line_.empty()) {
        port_.Send("Synchronized\r\n");
        return;
    }
    // Once the limit is reached, further bytes are lost, but the terminator still completes the
    // line.
    if (line_.size() < kMaxLine)
        line_ += static_cast<char>(byte);
}

void BootRom::Reset()
{
    port_.Note("reset: back in the boot ROM, waiting for ?");
    state_ = State::Autobaud;
    echo_ = true;
    unlocked_ = false;
    for (bool& sector : prepared_)
        sector = false;
    line_.clear();
    crPending_ = false;
    // Dropping the block and the checksum wait abandons any W under way. R fields are left as they
    // are, but ReadWait is no longer reachable until R starts again.
    wBlock_.clear();
    wAwaitSum_ = false;
}

void BootRom::Quiet()
{
    // Lines ended by LF have already been handled, so Quiet only completes a line still held by a
    // trailing CR.
    if (!crPending_)
        return;
    crPending_ = false;
    std::string line;
    line.swap(line_);
    Line(line);
}

void BootRom::Line(const std::string& line)
{
    switch (state_) {
    case State::SyncWait:
        // The match is exact, with no trimming. Empty lines are ignored, and any other line sends
        // the host back to "?".
        if (line == "Synchronized") {
            port_.Note("synchronized");
            port_.Send("OK\r\n");
            state_ = State::Crystal;
        } else if (!line.empty()) {
            port_.Note("sync: unexpected line [" + line + "], back to autobaud");
            state_ = State::Autobaud;
        }
        break;
    case State::Crystal: {
        uint32_t khz = 0;
        if (line.empty())
            break;
        // Accepts 10 to 25000 kHz as plain digits: "12000" passes, while "9" or "12000.5" fall
        // back to autobaud.
        if (sNumber(line, khz) && khz >= 10 && khz <= 25000) {
            port_.Note("crystal " + line + " kHz");
            port_.Send("OK\r\n");
            state_ = State::Command;
        } else {
            port_.Note("crystal: bad line [" + line + "], back to autobaud");
            state_ = State::Autobaud;
        }
        break;
    }
    // An empty command line gets no answer at all.
    case State::Command:
        if (!line.empty())
            CommandLine(line);
        break;
    // Data and checksum lines are passed on even when empty.
    case State::WriteData:
        WriteDataLine(line);
        break;
    case State::ReadWait:
        ReadAnswer(line);
        break;
    case State::Autobaud:
    case State::Running:
        break;
    }
}

void BootRom::Status(int code, const std::string& more)
{
    // The configured noise comes first, then the decimal code with CRLF, then any extra lines:
    // code 0 with more "637606711\r\n" sends "0\r\n637606711\r\n".
    port_.Send(config_.noise + sDec(static_cast<unsigned>(code)) + "\r\n" + more);
}

// Applies a configured fault to this command; true when it took the place
// of the command.
bool BootRom::ApplyFault(char letter)
{
    // Only the first entry for the letter whose times is not 0 applies. A count of -1 is never
    // decremented, so it applies forever; a positive count runs down to 0 and is then skipped.
    // config_ is held by value, so the counts change only this instance's copy.
    auto range = config_.faults.equal_range(letter);
    for (auto it = range.first; it != range.second; ++it) {
        CommandFault& fault = it->second;
        if (fault.times == 0)
            continue;
        if (fault.times > 0)
            --fault.times;
        switch (fault.kind) {
        case CommandFault::Status:
            port_.Note(std::string("fault: ") + letter + " answered with status " + sDec(fault.code));
            Status(fault.code);
            break;
        case CommandFault::Silent:
            port_.Note(std::string("fault: ") + letter + " left unanswered");
            break;
        case CommandFault::Garbage:
            port_.Note(std::string("fault: ") + letter + " answered with garbage");
            port_.Send(std::string("\x7f#?ok\x01", 6) + "X!\r\n");
            break;
        }
        // When a fault applies, the command is neither noted nor run, and no state changes.
        return true;
    }
    return false;
}

void BootRom::CommandLine(const std::string& line)
{
    std::vector<std::string> tokens = sTokens(line);
    if (tokens.empty())
        return;
    const std::string& name = tokens[0];
    // Only one-character names get a letter. "WR" gets '\0', is never matched and ends as
    // INVALID_COMMAND.
    const char letter = name.size() == 1 ? name[0] : '\0';
    // Faults come before any argument check, so even a malformed command can be replaced.
    if (letter && ApplyFault(letter))
        return;

    std::vector<uint32_t> a;
    bool numeric = true;
    for (size_t i = 1; i < tokens.size(); ++i) {
        uint32_t v = 0;
        // G's second argument is its mode letter, so a holds only the address.
        if (letter == 'G' && i == 2)
            continue;  // the mode letter
        // A non-numeric argument still pushes 0, which keeps indices aligned. numeric turns false,
        // so every argc check fails with PARAM_ERROR.
        if (!sNumber(tokens[i], v))
            numeric = false;
        a.push_back(v);
    }
    // True only for exactly n arguments, all of them numeric.
    auto argc = [&](size_t n) { return numeric && tokens.size() == n + 1; };

    int code = INVALID_COMMAND;
    std::string more;
    switch (letter) {
    case 'U':
        code = argc(1) ? CmdUnlock(a) : PARAM_ERROR;
        break;
    case 'A':
        if (!argc(1) || a[0] > 1) {
            code = PARAM_ERROR;
        } else {
            // The status goes out before echo_ changes. Returning here skips the common note, so A
            // is logged only as echo on or off.
            Status(CMD_SUCCESS);
            echo_ = a[0] == 1;
            port_.Note(std::string("echo ") + (echo_ ? "on" : "off"));
            return;
        }
        break;
    case 'B':
        code = argc(2) ? CmdBaud(a) : PARAM_ERROR;
        break;
    case 'J':
        code = argc(0) ? CMD_SUCCESS : PARAM_ERROR;
        if (code == CMD_SUCCESS)
            more = sDec(config_.partId) + "\r\n";
        break;
    case 'K':
        code = argc(0) ? CMD_SUCCESS : PARAM_ERROR;
        if (code == CMD_SUCCESS)
            more = sDec(config_.bootMajor) + "\r\n" + sDec(config_.bootMinor) + "\r\n";
        break;
    case 'N':
        code = argc(0) ? CMD_SUCCESS : PARAM_ERROR;
        if (code == CMD_SUCCESS) {
            // Sends at most 4 words, fewer if serialWords is lower. The word at garbledSerialWord
            // is replaced by fixed junk: with serialWords 2 and index 1, word 0 is sent in
            // decimal, followed by the junk line.
            for (unsigned w = 0; w < 4 && w < config_.serialWords; ++w)
                more += static_cast<int>(w) == config_.garbledSerialWord ? std::string("12#4?x\r\n")
                                                                        : sDec(config_.serial[w]) + "\r\n";
            if (config_.serialWords < 4)
                port_.Note("fault: N answered with " + sDec(config_.serialWords) + " of its 4 words");
            if (config_.garbledSerialWord >= 0)
                port_.Note("fault: word " + sDec(static_cast<unsigned>(config_.garbledSerialWord) + 1) +
                           " of N garbled");
        }
        break;
    case 'P':
        code = argc(2) ? CmdPrepare(a) : PARAM_ERROR;
        break;
    case 'E':
        code = argc(2) ? CmdErase(a) : PARAM_ERROR;
        break;
    case 'I':
        code = argc(2) ? CmdBlankCheck(a, more) : PARAM_ERROR;
        break;
    case 'C':
        code = argc(3) ? CmdCopy(a) : PARAM_ERROR;
        break;
    case 'M':
        code = argc(3) ? CmdCompare(a, more) : PARAM_ERROR;
        break;
    case 'G': {
        // The checks run in order: arguments, lock, mode "T", then whether two bytes at the
        // address are mapped.
        if (!numeric || tokens.size() != 3)
            code = PARAM_ERROR;
        else if (!unlocked_)
            code = CMD_LOCKED;
        else if (tokens[2] != "T")
            code = PARAM_ERROR;
        else if (!memory_.Span(a[0], 2))
            code = ADDR_NOT_MAPPED;
        else
            code = CMD_SUCCESS;
        // The status is sent before entering Running. Every later byte is ignored by Receive.
        if (code == CMD_SUCCESS) {
            port_.Note("command [" + line + "] -> 0");
            port_.Note("go: running user code from " + sDec(a[0]));
            Status(code);
            state_ = State::Running;
            return;
        }
        break;
    }
    case 'W': {
        // Address and count must be multiples of 4 and the count nonzero. The whole range must lie
        // in RAM.
        if (!argc(2))
            code = PARAM_ERROR;
        else if (a[0] % 4)
            code = ADDR_ERROR;
        else if (a[1] == 0 || a[1] % 4)
            code = COUNT_ERROR;
        else if (!memory_.RamSpan(a[0], a[1]))
            code = ADDR_NOT_MAPPED;
        else
            code = CMD_SUCCESS;
        // The state switches before the common status "0" is sent below, so the next line is taken
        // as data.
        if (code == CMD_SUCCESS) {
            wAddress_ = a[0];
            wCount_ = a[1];
            wDone_ = 0;
            wBlock_.clear();
            wLines_ = 0;
            wAwaitSum_ = false;
            wChecksums_ = wDataLines_ = 0;
            state_ = State::WriteData;
        }
        break;
    }
    case 'R': {
        // Read protection is checked only after the address and count checks pass.
        if (!argc(2))
            code = PARAM_ERROR;
        else if (a[0] % 4)
            code = ADDR_ERROR;
        else if (a[1] == 0 || a[1] % 4)
            code = COUNT_ERROR;
        else if (!memory_.Span(a[0], a[1]))
            code = ADDR_NOT_MAPPED;
        else if (config_.readProtected)
            code = CODE_READ_PROTECTION_ENABLED;
        else
            code = CMD_SUCCESS;
        // The status goes out before the first block, and returning skips the common note and
        // status.
        port_.Note("command [" + line + "] -> " + sDec(code));
        Status(code);
        if (code == CMD_SUCCESS) {
            rAddress_ = a[0];
            rCount_ = a[1];
            rDone_ = 0;
            SendReadBlock();
        }
        return;
    }
    default:
        break;
    }
    port_.Note("command [" + line + "] -> " + sDec(code));
    Status(code, more);
}

int BootRom::CmdUnlock(const std::vector<uint32_t>& a)
{
    // A wrong code does not clear an earlier unlock.
    if (a[0] != config_.unlockCode)
        return INVALID_CODE;
    unlocked_ = true;
    return CMD_SUCCESS;
}

// Only validates the rate and stop bits. Nothing here changes the line rate.
int BootRom::CmdBaud(const std::vector<uint32_t>& a)
{
    static const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(rates), std::end(rates), a[0]) == std::end(rates))
        return INVALID_BAUD_RATE;
    if (a[1] != 1 && a[1] != 2)
        return INVALID_STOP_BIT;
    return CMD_SUCCESS;
}

int BootRom::CmdPrepare(const std::vector<uint32_t>& a)
{
    // The range is inclusive; a[1] >= a[0] together with a[1] < kSectorCount bounds both ends. P
    // needs no unlock.
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return INVALID_SECTOR;
    for (uint32_t s = a[0]; s <= a[1]; ++s)
        prepared_[s] = true;
    return CMD_SUCCESS;
}

int BootRom::CmdErase(const std::vector<uint32_t>& a)
{
    if (!unlocked_)
        return CMD_LOCKED;
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return INVALID_SECTOR;
    for (uint32_t s = a[0]; s <= a[1]; ++s)
        if (!prepared_[s])
            return SECTOR_NOT_PREPARED;
    // The pause scales with the sector count: 100 ms per sector for sectors 2..4 gives 300 ms.
    port_.Pause(config_.eraseMsPerSector * (a[1] - a[0] + 1));
    std::vector<uint8_t>& flash = memory_.Flash();
    // Fills from the start of the first sector to the end of the last with 0xFF. The marks are
    // then cleared, so another E or C needs a fresh P.
    std::fill(flash.begin() + SectorStart(a[0]), flash.begin() + SectorStart(a[1]) + SectorSize(a[1]), 0xFF);
    for (uint32_t s = a[0]; s <= a[1]; ++s)
        prepared_[s] = false;
    return CMD_SUCCESS;
}

int BootRom::CmdCopy(const std::vector<uint32_t>& a)
{
    const uint32_t flash = a[0], ram = a[1], count = a[2];
    if (!unlocked_)
        return CMD_LOCKED;
    // The source is RAM, word-aligned; the destination is flash on a 256-byte boundary. Only the
    // four listed counts are accepted.
    if (ram % 4)
        return SRC_ADDR_ERROR;
    if (flash % 256)
        return DST_ADDR_ERROR;
    if (count != 256 && count != 512 && count != 1024 && count != 4096)
        return COUNT_ERROR;
    const uint8_t* source = memory_.RamSpan(ram, count);
    if (!source)
        return SRC_ADDR_NOT_MAPPED;
    uint8_t* target = memory_.FlashSpan(flash, count);
    if (!target)
        return DST_ADDR_NOT_MAPPED;
    // Every sector touched by the first through the last byte written must have been prepared.
    const unsigned first = SectorOf(flash), last = SectorOf(flash + count - 1);
    for (unsigned s = first; s <= last; ++s)
        if (!prepared_[s])
            return SECTOR_NOT_PREPARED;
    // 1024 bytes pause for 4 × copyMsPer256.
    port_.Pause(config_.copyMsPer256 * (count / 256));
    // Programming only clears bits: flash that was not erased keeps its zeros.
    for (uint32_t i = 0; i < count; ++i)
        target[i] &= source[i];
    for (unsigned s = first; s <= last; ++s)
        prepared_[s] = false;
    return CMD_SUCCESS;
}

int BootRom::CmdBlankCheck(const std::vector<uint32_t>& a, std::string& more)
{
    if (a[1] < a[0] || a[1] >= kSectorCount)
        return INVALID_SECTOR;
    const std::vector<uint8_t>& flash = memory_.Flash();
    const uint32_t start = SectorStart(a[0]), end = SectorStart(a[1]) + SectorSize(a[1]);
    // Words are read in host byte order. The first word that is not blank is reported as its flash
    // offset and value, both in decimal.
    for (uint32_t at = start; at < end; at += 4) {
        uint32_t word = 0;
        memcpy(&word, &flash[at], 4);
        if (word != 0xFFFFFFFFu) {
            more = sDec(at) + "\r\n" + sDec(word) + "\r\n";
            return SECTOR_NOT_BLANK;
        }
    }
    return CMD_SUCCESS;
}

int BootRom::CmdCompare(const std::vector<uint32_t>& a, std::string& more)
{
    // Either range may be any mapped memory. Read protection is checked only once both are mapped.
    if (a[0] % 4 || a[1] % 4)
        return ADDR_ERROR;
    if (a[2] % 4)
        return COUNT_ERROR;
    const uint8_t* one = memory_.Span(a[0], a[2]);
    const uint8_t* two = memory_.Span(a[1], a[2]);
    if (!one || !two)
        return ADDR_NOT_MAPPED;
    if (config_.readProtected)
        return CODE_READ_PROTECTION_ENABLED;
    for (uint32_t i = 0; i < a[2]; ++i)
        if (one[i] != two[i]) {
            // A mismatch is reported at its word's offset: a difference at byte 6 reports 4.
            more = sDec(i & ~3u) + "\r\n";
            return COMPARE_ERROR;
        }
    return CMD_SUCCESS;
}

void BootRom::WriteDataLine(const std::string& line)
{
    // After a block of data lines, the next line is the checksum for that block.
    if (wAwaitSum_) {
        uint32_t sum = 0;
        const bool number = sNumber(line, sum);
        const uint32_t expected = sSum(wBlock_.data(), wBlock_.size());
        std::string verdict;
        // The garbled answer leaves wAwaitSum_ set, so the next line is again read as the
        // checksum.
        if (config_.garbledWriteAnswers > 0) {
            --config_.garbledWriteAnswers;
            port_.Note("fault: W checksum answered with garbage");
            port_.Send("OQ\r\n");
            return;  // the block stays unconfirmed; the host may send its checksum again
        }
        // A forced RESEND applies whether the checksum is right or wrong.
        if (config_.resendWrites > 0) {
            --config_.resendWrites;
            verdict = "RESEND";
        } else {
            verdict = number && sum == expected ? "OK" : "RESEND";
        }
        ++wChecksums_;
        port_.Note("W checksum [" + line + "] expected " + sDec(expected) + " -> " + verdict);
        // Only OK copies the block into RAM and advances wDone_. RESEND drops the block, so the
        // host must send the same lines again.
        if (verdict == "OK") {
            memcpy(memory_.RamSpan(wAddress_ + wDone_, static_cast<uint32_t>(wBlock_.size())), wBlock_.data(),
                   wBlock_.size());
            wDone_ += static_cast<uint32_t>(wBlock_.size());
        }
        wBlock_.clear();
        wLines_ = 0;
        wAwaitSum_ = false;
        // The transfer ends only after an OK that reaches the count. The verdict is sent after the
        // state returns to Command.
        if (wDone_ >= wCount_) {
            port_.Note("W done: " + sDec(wCount_) + " bytes at " + sDec(wAddress_) + ", " + sDec(wDataLines_) +
                       " data lines, " + sDec(wChecksums_) + " checksums");
            state_ = State::Command;
        }
        port_.Send(verdict + "\r\n");
        return;
    }
    std::vector<uint8_t> bytes;
    UuDecodeLine(line, bytes);
    // Bytes beyond the announced count are cut: for W of 8 bytes, a line decoding to 45 bytes
    // keeps 8.
    const size_t room = wCount_ - wDone_ - wBlock_.size();
    if (bytes.size() > room)
        bytes.resize(room);
    wBlock_.insert(wBlock_.end(), bytes.begin(), bytes.end());
    ++wLines_;
    ++wDataLines_;
    // The checksum is due after 20 lines, or as soon as the block reaches the count.
    if (wLines_ == kLinesPerChecksum || wDone_ + wBlock_.size() >= wCount_)
        wAwaitSum_ = true;
}

void BootRom::SendReadBlock()
{
    const uint8_t* data = memory_.Span(rAddress_, rCount_);
    uint32_t at = rDone_;
    std::string out;
    // Each block starts at rDone_ with up to 20 lines of 45 bytes. For R of 1000 bytes, the first
    // block holds 900 bytes and the second holds 100 (45, 45, 10).
    for (unsigned lines = 0; lines < kLinesPerChecksum && at < rCount_; ++lines) {
        uint32_t k = std::min<uint32_t>(kBytesPerLine, rCount_ - at);
        out += UuEncodeLine(data + at, k) + "\r\n";
        at += k;
    }
    // rDone_ advances to rBlockEnd_ only on OK, so RESEND rebuilds the same block.
    rBlockEnd_ = at;
    uint32_t sum = sSum(data + rDone_, rBlockEnd_ - rDone_);
    if (config_.badReadSums > 0) {
        --config_.badReadSums;
        // The wrong sum is off by one, while the data lines stay intact.
        ++sum;
        port_.Note("fault: wrong checksum for R block at " + sDec(rDone_));
    }
    out += sDec(sum) + "\r\n";
    port_.Send(out);
    state_ = State::ReadWait;
}

void BootRom::ReadAnswer(const std::string& line)
{
    if (line.empty())
        return;
    // Empty lines are ignored. OK moves to the next block or ends the read.
    if (line == "OK") {
        rDone_ = rBlockEnd_;
        if (rDone_ >= rCount_) {
            port_.Note("R done: " + sDec(rCount_) + " bytes at " + sDec(rAddress_));
            state_ = State::Command;
        } else {
            SendReadBlock();
        }
    } else if (line == "RESEND") {
        port_.Note("R block at " + sDec(rDone_) + " sent again");
        SendReadBlock();
    } else {
        // Any other answer abandons the read, and that line is run as a command.
        port_.Note("R abandoned by [" + line + "]");
        state_ = State::Command;
        CommandLine(line);
    }
}
