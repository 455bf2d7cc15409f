// The ISP command handler of an LPC17xx boot ROM, fed one received byte at a
// time. Everything it sends, every pause it takes and every note for the log
// go through a DevicePort, so the handler itself does no I/O.
#ifndef ZT_SIM_LPC_BOOT_ROM_H
#define ZT_SIM_LPC_BOOT_ROM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "memory_map.h"

class DevicePort {
public:
    virtual ~DevicePort() = default;
    virtual void Send(const std::string& bytes) = 0;
    virtual void Pause(unsigned ms) = 0;
    virtual void Note(const std::string& text) = 0;
};

// A fault on one command letter: how many more times it applies (-1: always).
struct CommandFault {
    enum Kind { Status, Silent, Garbage } kind = Status;
    int code = 0;  // Status: the code answered instead of running the command
    int times = -1;
};

struct BootRomConfig {
    uint32_t partId = 0x26013F37;  // LPC1768
    unsigned bootMajor = 8;
    unsigned bootMinor = 4;
    uint32_t serial[4] = {0x1A05A00D, 0x5E1A4F37, 0x2C4B8E19, 0xF5003E51};
    uint32_t unlockCode = 23130;
    unsigned eraseMsPerSector = 0;
    unsigned copyMsPer256 = 0;
    bool startSynced = false;
    bool readProtected = false;
    int resendWrites = 0;    // RESEND to this many checksums of W, right or wrong
    int badReadSums = 0;     // a wrong checksum for this many blocks of R
    int garbledWriteAnswers = 0;  // neither OK nor RESEND to this many checksums of W
    unsigned serialWords = 4;     // words of the N answer actually sent (the first ones)
    int garbledSerialWord = -1;   // index (0-3) of an N word sent as junk; -1: none
    std::string noise;       // sent before every status line
    std::multimap<char, CommandFault> faults;
};

class BootRom {
public:
    BootRom(const BootRomConfig& config, DevicePort& port);

    void Receive(uint8_t byte);
    // Input has been quiet for a while: a line ended by CR alone is complete.
    void Quiet();
    // The chip's reset: back into the boot ROM, waiting for "?" (echo on,
    // locked, nothing prepared, no transfer under way). Flash and RAM keep
    // what they hold.
    void Reset();
    bool Running() const { return state_ == State::Running; }
    MemoryMap& Memory() { return memory_; }

private:
    enum class State { Autobaud, SyncWait, Crystal, Command, WriteData, ReadWait, Running };

    void Line(const std::string& line);
    void CommandLine(const std::string& line);
    bool ApplyFault(char letter);
    void Status(int code, const std::string& more = "");
    void WriteDataLine(const std::string& line);
    void SendReadBlock();
    void ReadAnswer(const std::string& line);

    int CmdUnlock(const std::vector<uint32_t>& a);
    int CmdPrepare(const std::vector<uint32_t>& a);
    int CmdErase(const std::vector<uint32_t>& a);
    int CmdCopy(const std::vector<uint32_t>& a);
    int CmdBlankCheck(const std::vector<uint32_t>& a, std::string& more);
    int CmdCompare(const std::vector<uint32_t>& a, std::string& more);
    int CmdBaud(const std::vector<uint32_t>& a);

    BootRomConfig config_;
    DevicePort& port_;
    MemoryMap memory_;
    State state_;
    bool echo_ = true;
    bool unlocked_ = false;
    bool prepared_[kSectorCount] = {};
    std::string line_;
    bool crPending_ = false;

    // W in progress
    uint32_t wAddress_ = 0, wCount_ = 0, wDone_ = 0;
    std::vector<uint8_t> wBlock_;
    unsigned wLines_ = 0;
    bool wAwaitSum_ = false;
    unsigned wChecksums_ = 0, wDataLines_ = 0;

    // R in progress
    uint32_t rAddress_ = 0, rCount_ = 0, rDone_ = 0, rBlockEnd_ = 0;
};

#endif
