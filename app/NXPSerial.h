// Host side of the serial In-System Programming protocol spoken by the boot
// ROM of NXP LPC17xx chips: one-letter ASCII commands with decimal
// arguments, decimal status lines, and raw data as uuencoded lines guarded by
// decimal checksums. The recovery flows use it to read a chip's serial number
// and to program flash through an on-chip RAM buffer.
//
// Every operation that talks to the device returns an aErr code: aErrNone,
// aErrParam (bad arguments, which send nothing, or a failure status from the
// device), aErrIO, aErrTimeout, or whatever the serial stream reports.
// Diagnostics go to the trace under DEBUG_NXPSerial, DEBUG_NXPSerial_E and
// DEBUG_NXPSerial_SR. One object serves one port from one thread.
#ifndef ZT_NXPSERIAL_H
#define ZT_NXPSERIAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "aStream.h"

// Milliseconds that `bytes` plus two more 9-bit characters take at `baud`, plus one.
int WAIT_TIME_MS(unsigned long bytes, unsigned baud);

// One flash sector: start address, size in bytes, sector number.
struct NXPSector {
    int32_t start;
    uint32_t size;
    uint32_t sector;
};

// The LPC17xx flash (512 KiB): sectors 0-15 of 4 KiB, 16-29 of 32 KiB, then a
// sentinel (start -1, size 0, sector 30).
extern const NXPSector NXP_LPC17XX_sectors[];

class NXPSerialClass {
public:
    static const uint8_t MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static const int MAX_BYTES_PER_LINE = 45;
    static const int LINES_PER_CHECKSUM = 20;
    static const int MAX_READ_RETRY = 3;
    static const uint32_t WRITE_ADDRESS = 0x10001000;
    static const uint8_t TERMINATION_SIZE = 2;  // the CR LF ending every reply line
    // Patience of the reading primitives: milliseconds of waiting on the port
    // with nothing to read (the time that bytes take to come is not counted
    // as long as they keep coming). A status line, the checksum answer of
    // Write, the rest of a reply of known length after its first wait, and an
    // echo.
    static constexpr unsigned STATUS_BUDGET = 100;
    static const unsigned CHECKSUM_BUDGET = 2000;
    static const unsigned RESPONSE_PATIENCE_MS = 100;
    static const unsigned ECHO_PATIENCE_MS = 100;
    // A chip erases a sector in about 100 ms and programs 256 bytes in about
    // 1 ms; Erase and CopyToFlash wait this long per sector / per 256 bytes on
    // top of STATUS_BUDGET (their answer is taken as soon as it comes).
    static const unsigned ERASE_MS_PER_SECTOR = 125;
    static const unsigned COPY_MS_PER_256 = 5;
    // Unlock codes: the one sent first, and the one LPC17xx boot ROMs document,
    // sent when the first is refused with INVALID_CODE.
    static const unsigned UNLOCK_CODE = 1852;
    static const unsigned UNLOCK_CODE_LPC17XX = 23130;
    // Bytes GetEcho discards, looking for its echo, before giving up.
    static const unsigned MAX_ECHO_DISCARD = 1024;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    // Line rates by baud-rate code, ended by 0.
    static const unsigned BAUD_RATES[];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    int Connect(const char* port, unsigned baud);
    int Disconnect();

    // Exchange primitives.
    int Send(const char* text, bool echo);
    int SendCommand(const char* command, int waitMs);
    int Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
    int GetLine(char* buffer, size_t size, size_t* count, unsigned budget);
    int GetEcho(const char* expected, size_t length, size_t* count);
    uint8_t GetErrorIndex(size_t lineLength);

    // ISP commands. Sync also accepts a boot loader that is still in command
    // mode from an earlier session (it echoes the "?"), as a chip that was not
    // reset since; the chip is then in command mode with echo on as well.
    int Sync();
    int GetBootLoaderVersion(uint8_t* major, uint8_t* minor);
    int GetPartNumber(long* partNumber);
    int GetDeviceID();
    int ExecuteFrom(unsigned address);
    int SetEcho(bool on);
    int SetBaudRate(unsigned baud);
    int Unlock();
    int Prepare(unsigned startSector, unsigned endSector);
    int Erase(unsigned startSector, unsigned endSector);
    int Read(unsigned address, unsigned count, uint8_t* data);
    int Write(unsigned address, unsigned count, uint8_t* data);
    int CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count);

    // No connection needed.
    static const char* GetErrorText(const char* reply);
    static int sum(const uint8_t* data, unsigned count);
    static char uuchar(unsigned value);
    static long uuencode(char* out, const uint8_t* data, unsigned count);
    static int uudecode(uint8_t* out, unsigned capacity, const char* line);
    static unsigned CopyLength(unsigned count);
    static int SectorFromAddress(unsigned address);
    // The status number of a reply line (digits then CR LF; with echo on the
    // digits that end the line, with echo off those that begin it, past any
    // stray CR, LF or NUL). -1 when the line holds no complete status.
    static long StatusCode(const char* line, size_t count, bool echo);
    // One line of a 32-bit decimal number and its CR LF, nothing else: into
    // *word, true. False for anything else (the word is left alone).
    static bool DecimalWord(const char* line, size_t count, uint32_t* word);

    bool Connected() const { return stream_ != nullptr; }
    // What went wrong in the last Connect or GetDeviceID, in words for the
    // user ("Cannot open serial port ...: No such file or directory");
    // empty when they noted nothing.
    const std::string& Problem() const { return problem_; }
    bool Echo() const { return echo_; }
    unsigned BaudRate() const { return baudRate_; }
    // The four words of the chip's serial number, in the order GetDeviceID received them.
    const uint32_t* DeviceID() const { return deviceID_; }

private:
    int ReadByte(uint8_t* byte);
    // The next byte, waiting on the port while *patienceMs lasts (the wait is
    // taken off it). aErrNone with a byte; the empty read's code when nothing
    // came; aErrIO when the port hung up.
    int NextByte(uint8_t* byte, unsigned* patienceMs);
    int WriteBytes(const char* text, size_t length);
    // Reads a status line; aErrNone for status 0, else aErrParam (the line
    // stays in `line`). `errorLog` (null: none) is traced with the status text.
    int Status(char* line, size_t size, unsigned budget, const char* errorLog, uint32_t package);
    int SimpleCommand(const char* command, unsigned budget, const char* errorLog);
    int UnlockWith(unsigned code, long* status);
    // Sync found the boot loader still in command mode (it echoed the "?"):
    // ends that line and checks that commands are taken, echo on.
    int ResumeCommandMode();
    // uudecode that also tells whether the line held all the bytes it declares.
    static int Decode(uint8_t* out, unsigned capacity, const char* line, bool* complete);

    aStream* stream_ = nullptr;
    bool echo_ = true;
    uint32_t baudRate_ = 0;
    uint32_t deviceID_[4] = {0, 0, 0, 0};
    std::string problem_;
};

#endif
