/*
 * Client for a serial boot loader on the chip. Commands are text lines ending in "\r\n", each
 * answered by a decimal status line; the chip may echo everything sent to it, and data travels as
 * uuencoded lines with running checksums. Connect opens the stream at a listed rate, and Sync runs
 * the opening handshake, or ResumeCommandMode takes up a session that is still in command mode.
 * After that, commands go through SendCommand, GetLine and Status. Every receiving loop reads
 * through NextByte, which charges each wait to a patience budget in milliseconds, so a silent chip
 * ends the loop instead of hanging it. echo_ is shared state, set by SetEcho and
 * ResumeCommandMode: it decides whether sends consume their echo and how a status line is parsed.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "unix_time.h"

// Each entry holds a start address, a size and a sector number: sixteen 4 KiB sectors, then
// fourteen 32 KiB sectors. The entry with start -1 ends the table, and SectorFromAddress stops on
// it. For example, 0x12345 lies in 0x10000..0x17FFF, which is sector 16.
const NXPSector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {-1, 0, 30},
};

// Indexed by the status code the chip returns. The last entry, at MAX_ERROR, stands for any code
// outside the table.
const char* const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// The index of a rate is the code handed to aStream_CreateSerial, and 0 ends the list. Connect
// takes the first rate that is not below the requested one, so 100000 selects 115200, which is
// code 6.
const unsigned NXPSerialClass::BAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};

namespace {

// Index of the highest entry in BAUD_RATES. It is used only to name the limit in Connect's
// message.
const unsigned kHighestBaudCode = 7;  // 230400
// The status that Unlock answers by retrying with the second unlock code.
const long kInvalidCode = 16;         // INVALID_CODE

// Uppercase hex pairs separated by one blank, for example "3F 0D 0A" for "?\r\n".
std::string sHex(const char* bytes, size_t length)
{
    std::string text;
    char piece[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(piece, sizeof piece, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i)
            text += ' ';
        text += piece;
    }
    return text;
}

// Bytes as characters; non-printable ones as a blank, or CR and LF as the
// escapes \r and \n when asked.
std::string sPrintable(const char* bytes, size_t length, bool escapeLineEnds)
{
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (escapeLineEnds && c == '\r')
            text += "\\r";
        else if (escapeLineEnds && c == '\n')
            text += "\\n";
        else
            text += isprint(c) ? static_cast<char>(c) : ' ';
    }
    return text;
}

char sShown(unsigned char c) { return isprint(c) ? static_cast<char>(c) : ' '; }

// A negative or too large code, including StatusCode's -1, maps to the last table entry.
const char* sStatusText(long code)
{
    if (code < 0 || code > NXPSerialClass::MAX_ERROR)
        return NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR];
    return NXPSerialClass::ERROR_TEXT[code];
}

// True only when the line's last two stored characters are CR and LF.
bool sTerminated(const char* line, size_t count)
{
    return count >= 2 && line[count - 2] == '\r' && line[count - 1] == '\n';
}

}  // namespace

// Nine bit times per byte, plus two bytes of slack, plus 1 ms. For 14 bytes at 115200 this gives
// (126000 + 18000) / 115200 + 1 = 2 ms; at 9600 it gives 16 ms.
int WAIT_TIME_MS(unsigned long bytes, unsigned baud)
{
    if (baud == 0)
        return 1;  // no line rate known: nothing to wait for
    return static_cast<int>((bytes * 9000ul + 18000ul) / baud + 1);
}

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass()
{
    if (stream_)
        aStream_Destroy(&stream_);
}

// Any stream already open is destroyed before the rate is checked, so a refused rate also leaves
// the object unconnected. problem_ holds a readable reason after each failure.
int NXPSerialClass::Connect(const char* port, unsigned baud)
{
    if (stream_)
        aStream_Destroy(&stream_);
    problem_.clear();
    const char* name = port ? port : "(null)";
    unsigned code = 0;
    bool found = false;
    // Picks the lowest listed rate that is not below the one asked for.
    for (unsigned i = 0; BAUD_RATES[i] != 0; ++i) {
        if (BAUD_RATES[i] >= baud) {
            code = i;
            found = true;
            break;
        }
    }
    if (!found) {
        // Quietly talking at another rate would only look like a silent chip.
        problem_ = "Baud rate " + std::to_string(baud) + " cannot be set on a serial port (at most " +
                   std::to_string(BAUD_RATES[kHighestBaudCode]) + ")";
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", name, problem_.c_str());
        return aErrRange;
    }
    // baudRate_ is set before the port is opened. Response later uses it to size its first sleep.
    baudRate_ = BAUD_RATES[code];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", name, code, baudRate_);
    aStream* stream = nullptr;
    aErr err = aStream_CreateSerial(port, code, 0, 0, 0, &stream);
    if (err != aErrNone) {
        // errno is copied at once, so the strerror text describes the failed open and not a later
        // call.
        const int reason = errno;
        problem_ = std::string("Cannot open serial port ") + name + ": ";
        problem_ += err == aErrParam || err == aErrFileNameLength ? aError_GetErrorDescription(err)
                    : reason == ENOTTY                          ? "not a serial port"
                                                                : strerror(reason);
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", name, aError_GetErrorText(err));
        return err;
    }
    // stream_ is set only on success, so after a failed open no stream remains.
    stream_ = stream;
    return aErrNone;
}

int NXPSerialClass::Disconnect()
{
    if (stream_)
        aStream_Destroy(&stream_);
    return aErrNone;
}

int NXPSerialClass::ReadByte(uint8_t* byte)
{
    if (!stream_)
        return aErrParam;
    return aStream_Read(stream_, byte, 1);
}

// patienceMs is both input and output. At 0, a missing byte returns aErrNotReady without any wait.
int NXPSerialClass::NextByte(uint8_t* byte, unsigned* patienceMs)
{
    int result = ReadByte(byte);
    if (result != aErrNotReady || *patienceMs == 0)
        return result;
    // Nothing yet: wait on the port itself, so that a byte is taken the
    // moment it comes, and charge the wait to the patience (at least 1 ms,
    // so that a port that keeps saying "ready" with nothing to read cannot
    // keep us here).
    const uint64_t began = aTime_GetMSTicks();
    const aErr waited = aStream_WaitReadable(stream_, *patienceMs);
    const uint64_t spent = aTime_GetMSTicks() - began;
    *patienceMs -= spent >= *patienceMs ? *patienceMs : spent < 1 ? 1 : static_cast<unsigned>(spent);
    if (waited == aErrIO)
        return aErrIO;  // the port has hung up: nothing more will come
    // A last look after every wait, the last one too: bytes that came while
    // this thread was not running are taken, not left behind.
    return ReadByte(byte);
}

// A zero length succeeds without touching the stream.
int NXPSerialClass::WriteBytes(const char* text, size_t length)
{
    if (!stream_)
        return aErrParam;
    if (length == 0)
        return aErrNone;
    return aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
}

// Reads until "\r\n" has been stored, the buffer holds size - 1 characters, a read error occurs or
// the budget runs out. The buffer is always nul-terminated. The result is that of the last read,
// so a line ended by its terminator returns aErrNone, while one cut off by silence returns
// aErrNotReady.
int NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, unsigned budget)
{
    static const char kTerminator[] = "\r\n";
    size_t stored = 0;
    if (count)
        *count = 0;
    if (!buffer || size == 0)
        return aErrParam;
    int result = aErrNone;
    size_t match = 0;
    unsigned patience = budget;  // milliseconds of waiting with nothing to read
    while (stored + 1 < size && match < TERMINATION_SIZE) {
        uint8_t byte = 0;
        result = NextByte(&byte, &patience);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            if (result != aErrNotReady || patience == 0)
                break;
            continue;
        }
        // A '\n' before any stored byte is dropped. This is where the LF that SendCommand leaves
        // unread from an echo disappears.
        if (byte == '\n' && stored == 0) {
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[stored++] = static_cast<char>(byte);
        // match counts how much of "\r\n" the latest bytes have formed. Any byte that does not
        // continue it resets the count to 0.
        match = byte == static_cast<uint8_t>(kTerminator[match]) ? match + 1 : 0;
    }
    buffer[stored] = '\0';
    if (count)
        *count = stored;
    // The hex and text copies are built only when the package is enabled, because they allocate.
    if (Log::package_bitmask & DEBUG_NXPSerial_SR) {
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", sHex(buffer, stored).c_str(),
                 sPrintable(buffer, stored, false).c_str(), static_cast<int>(stored), match ? "term" : "non-term",
                 aError_GetErrorText(static_cast<aErr>(result)));
    }
    return result;
}

// Sleeps for the expected transfer time plus 20 ms, then reads at most `limit` bytes or up to
// "\r\n". In Sync, 14 bytes at 115200 sleep 2 + 20 = 22 ms. Without `expected`, the whole buffer
// may fill, but expectedLength still sets the sleep.
int NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength)
{
    static const char kTerminator[] = "\r\n";
    if (count)
        *count = 0;
    if (!buffer || size == 0)
        return aErrParam;
    size_t limit = expected ? expectedLength : size - 1;
    if (limit > size - 1)
        limit = size - 1;
    const size_t expectedSize = expected ? strlen(expected) : 0;

    const int wait = WAIT_TIME_MS(expectedLength, baudRate_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
             baudRate_, wait);
    aTime_MSSleep(static_cast<uint64_t>(wait));

    size_t position = 0, match = 0;
    unsigned patience = RESPONSE_PATIENCE_MS;  // milliseconds of waiting with nothing to read
    int result = aErrNone;
    while (position < limit && match < TERMINATION_SIZE) {
        uint8_t byte = 0;
        result = NextByte(&byte, &patience);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            if (result != aErrNotReady || patience == 0)
                break;
            continue;
        }
        if (position == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (position == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // A zero byte in any of the first three stored positions is skipped. Because position
        // counts stored bytes, zeros at the start of a reply do not use up these positions.
        if (position <= 2 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // The comparison with `expected` only logs a mismatch. The byte is stored anyway and the
        // caller judges the reply.
        if (expected && position < expectedSize && static_cast<uint8_t>(expected[position]) != byte) {
            const unsigned char want = static_cast<unsigned char>(expected[position]);
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(position), byte, sShown(byte), sShown(want), want);
        }
        buffer[position++] = static_cast<char>(byte);
        match = byte == static_cast<uint8_t>(kTerminator[match]) ? match + 1 : 0;
    }
    buffer[position] = '\0';
    if (count)
        *count = position;
    if (Log::package_bitmask & DEBUG_NXPSerial_SR) {
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", sHex(buffer, position).c_str(),
                 sPrintable(buffer, position, true).c_str());
    }
    return result;
}

// Consumes incoming bytes until `length` of them have matched `expected` in order. A byte that
// does not match is dropped, and after MAX_ECHO_DISCARD such bytes the call gives up with aErrIO.
// *count reports how many matched.
int NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* count)
{
    if (count)
        *count = 0;
    if (!expected)
        return aErrParam;
    if (Log::package_bitmask & DEBUG_NXPSerial_E) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", sHex(expected, length).c_str(),
                 static_cast<int>(length));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    size_t matched = 0;
    unsigned patience = ECHO_PATIENCE_MS, discarded = 0;  // milliseconds of waiting with nothing to read
    int result = aErrNone;
    while (matched < length) {
        uint8_t byte = 0;
        result = NextByte(&byte, &patience);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, ".");
            if (result != aErrNotReady || patience == 0)
                break;
            continue;
        }
        const uint8_t want = static_cast<uint8_t>(expected[matched]);
        if (byte == want) {
            ++matched;
            if (count)
                ++*count;
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            continue;
        }
        Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, want);
        // A port that keeps sending other bytes must not keep us here.
        if (++discarded >= MAX_ECHO_DISCARD) {
            result = aErrIO;
            break;
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return result;
}

// With echo on, the index of the last character before the terminator. For "12\r\n" this is 4 - 2
// - 1 = 1, the '2'. Otherwise it is 0.
uint8_t NXPSerialClass::GetErrorIndex(size_t lineLength)
{
    if (echo_ && lineLength > 2)
        return static_cast<uint8_t>(lineLength - TERMINATION_SIZE - 1);
    return 0;
}

// With echo, the echo of every character but the last is consumed, so "\r\n" consumes the echoed
// "\r". A single character such as "?" consumes nothing.
int NXPSerialClass::Send(const char* text, bool echo)
{
    if (!text)
        return aErrParam;
    const size_t length = strlen(text);
    if (Log::package_bitmask & DEBUG_NXPSerial_SR) {
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(text, length).c_str(),
                 sPrintable(text, length, true).c_str());
    }
    int result = WriteBytes(text, length);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    if (echo && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, &matched);
    }
    return result;
}

// The wait happens before the write result is checked, so it happens on a failed write too. The
// echo is consumed only with echo_ set, and a short echo is logged, not returned as an error.
int NXPSerialClass::SendCommand(const char* command, int waitMs)
{
    if (!command)
        return aErrParam;
    const size_t length = strlen(command);
    if (Log::package_bitmask & DEBUG_NXPSerial_SR) {
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", sHex(command, length).c_str(),
                 sPrintable(command, length, false).c_str());
    }
    int result = WriteBytes(command, length);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(static_cast<aErr>(result)));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    if (echo_ && length > 0) {
        // The final LF stays unread; the next GetLine drops it.
        size_t matched = 0;
        GetEcho(command, length - 1, &matched);
        // matched + 1 equals length exactly when every character but the final LF came back.
        if (matched + 1 != length)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
                     static_cast<int>(length));
    }
    return result;
}

// Returns -1 when the line has no terminator, has no digits or has more than nine digits. With
// echo, only the digits that end the line count, so whatever is left of an echo before them is
// ignored. Without echo, leading CR, LF and NUL are skipped and the rest must all be digits:
// "0\r\n" gives 0, and "x0\r\n" gives -1.
long NXPSerialClass::StatusCode(const char* line, size_t count, bool echo)
{
    if (!line || !sTerminated(line, count))
        return -1;
    const size_t end = count - TERMINATION_SIZE;
    size_t begin = 0;
    if (echo) {
        // What is left of an echo may stand before the status: take the
        // number that ends the line.
        begin = end;
        while (begin > 0 && isdigit(static_cast<unsigned char>(line[begin - 1])))
            --begin;
    } else {
        while (begin < end && (line[begin] == '\r' || line[begin] == '\n' || line[begin] == '\0'))
            ++begin;
        for (size_t i = begin; i < end; ++i)
            if (!isdigit(static_cast<unsigned char>(line[i])))
                return -1;
    }
    // At most nine digits keeps 999999999 below 2^31, so the sum cannot overflow even a 32-bit
    // long.
    if (begin == end || end - begin > 9)
        return -1;
    long code = 0;
    for (size_t i = begin; i < end; ++i)
        code = code * 10 + (line[i] - '0');
    return code;
}

// Only code 0 is success. A missing or malformed status (-1) or any other code logs errorLog with
// the status text and returns aErrParam.
int NXPSerialClass::Status(char* line, size_t size, unsigned budget, const char* errorLog, uint32_t package)
{
    size_t count = 0;
    GetLine(line, size, &count, budget);
    const long code = StatusCode(line, count, echo_);
    if (code == 0)
        return aErrNone;
    if (errorLog)
        Log::log(package, errorLog, sStatusText(code));
    return aErrParam;
}

int NXPSerialClass::SimpleCommand(const char* command, unsigned budget, const char* errorLog)
{
    int result = SendCommand(command, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    char line[1024];
    return Status(line, sizeof line, budget, errorLog, DEBUG_NXPSerial);
}

// The opening handshake. It sends "?" and expects "Synchronized\r\n" (14 bytes), sends that line
// back and reads its echo and "OK", then sends the crystal value times 1000, rounded, as a decimal
// line and reads its echo and "OK". A crystal value of 12.0, for example, would be sent as
// "12000\r\n".
int NXPSerialClass::Sync()
{
    static const char kSync[] = "Synchronized\r\n";
    static const char kOK[] = "OK\r\n";
    char buffer[64];
    size_t count = 0;

    int result = Send("?", false);
    if (result != aErrNone)
        return result;
    result = Response(buffer, sizeof buffer, &count, kSync, 14);
    // "Synchronized" begins with 'S', so a reply beginning with '?' never matches it. That '?' is
    // the chip echoing the sync character.
    if (count > 0 && buffer[0] == '?' && strncmp(buffer, kSync, count) != 0) {
        // The "?" came back as an echo: the boot loader is still in command
        // mode from an earlier session (nothing reset the chip since).
        Log::log(DEBUG_NXPSerial, "Boot loader echoed the sync character: already synchronised\n");
        return ResumeCommandMode();
    }
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 kSync, buffer);
        return result;
    }
    // A wrong greeting is only logged, and the handshake goes on.
    if (count < 14 || memcmp(buffer, kSync, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSync);

    Send(kSync, false);
    // The limit of 13 leaves the echo's final LF unread. The next Response skips a leading '\n',
    // so it does not disturb the "OK".
    Response(buffer, sizeof buffer, &count, kSync, 13);

    memset(buffer, 0, sizeof buffer);
    Response(buffer, sizeof buffer, &count, kOK, 4);
    bool failed = false;
    if (strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOK);
        failed = true;
    }

    char crystal[32];
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5f + CRYSTAL_DEFAULT * 1000.0f));
    Send(crystal, false);
    // The echo of the crystal line without its LF, which the next Response skips.
    Response(buffer, sizeof buffer, &count, crystal, strlen(crystal) - 1);
    memset(buffer, 0, sizeof buffer);
    result = Response(buffer, sizeof buffer, &count, kOK, 4);
    // The crystal line must be acknowledged too, or the chip is not in
    // command mode.
    if (result == aErrNone && strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, kOK);
        failed = true;
    }
    // A missing "OK" after either step gives aErrIO even when every read succeeded.
    return failed ? aErrIO : result;
}

// echo_ is set before any reading, so StatusCode takes the digits at the end of a line even when
// the echoed "?" stands before them.
int NXPSerialClass::ResumeCommandMode()
{
    // End the line that the "?" began: the boot loader answers it as an
    // unknown command. Then switch echo on, which must succeed in command
    // mode, and go on from there as after a synchronisation.
    echo_ = true;
    int result = Send("\r\n", false);
    if (result != aErrNone)
        return result;
    char line[1024];
    // Reads at most three lines, stopping at an empty line or at the first one that carries a
    // status.
    for (int lines = 0; lines < 3; ++lines) {
        size_t count = 0;
        GetLine(line, sizeof line, &count, STATUS_BUDGET);
        if (count == 0 || StatusCode(line, count, true) >= 0)
            break;
    }
    // Switching echo on doubles as a probe. Any failure of it is reported as aErrIO.
    result = SetEcho(true);
    if (result != aErrNone)
        Log::log(DEBUG_NXPSerial, "Boot loader did not take a command after the echoed sync character\n");
    return result == aErrNone ? aErrNone : aErrIO;
}

int NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor)
{
    if (!major || !minor)
        return aErrParam;
    *major = *minor = 0;
    int result = SimpleCommand("K\r\n", STATUS_BUDGET, "Error response ==>[%s]\n");
    if (result != aErrNone)
        return result;
    char line[1024];
    size_t count = 0;
    GetLine(line, sizeof line, &count, STATUS_BUDGET);
    *major = static_cast<uint8_t>(strtol(line, nullptr, 0) & 0xFF);
    GetLine(line, sizeof line, &count, STATUS_BUDGET);
    *minor = static_cast<uint8_t>(strtol(line, nullptr, 0) & 0xFF);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return aErrNone;
}

int NXPSerialClass::GetPartNumber(long* partNumber)
{
    if (!partNumber)
        return aErrParam;
    *partNumber = 0;
    int result = SimpleCommand("J\r\n", STATUS_BUDGET, "Error response ==>[%s]\n");
    if (result != aErrNone)
        return result;
    char line[1024];
    size_t count = 0;
    GetLine(line, sizeof line, &count, STATUS_BUDGET);
    *partNumber = strtol(line, nullptr, 0);
    // The part number line is read the same way, and an empty line gives 0.
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partNumber));
    return aErrNone;
}

// deviceID_ is cleared first and written only after all four words have parsed, so after any
// failure it stays all zero and problem_ says why.
int NXPSerialClass::GetDeviceID()
{
    static const char* const kOrdinal[4] = {"first", "second", "third", "fourth"};
    for (uint32_t& word : deviceID_)
        word = 0;
    problem_.clear();
    int result = SimpleCommand("N\r\n", STATUS_BUDGET, "Error response ==>[%s]\n");
    if (result != aErrNone) {
        problem_ = "The chip did not accept the command to read its serial number";
        return result;
    }
    // Four lines of one decimal number each. A word that is missing or is
    // not a number fails the whole answer: a fingerprint with a guessed word
    // would select and unscramble another chip's firmware.
    uint32_t words[4] = {0, 0, 0, 0};
    for (int w = 0; w < 4; ++w) {
        char line[32];
        size_t count = 0;
        GetLine(line, sizeof line, &count, STATUS_BUDGET);
        // A word missing altogether (count 0) and a word that is not a number get different texts
        // in problem_.
        if (!DecimalWord(line, count, &words[w])) {
            if (count == 0)
                problem_ = std::string("The chip's serial number lacks its ") + kOrdinal[w] + " word of four";
            else
                problem_ = std::string("The ") + kOrdinal[w] + " word of the chip's serial number is not a " +
                           "decimal number: \"" + sPrintable(line, count, true) + "\"";
            Log::log(DEBUG_NXPSerial, "Error GetDeviceID() %s\n", problem_.c_str());
            return aErrParse;
        }
    }
    for (int w = 0; w < 4; ++w)
        deviceID_[w] = words[w];
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", deviceID_[0], deviceID_[1],
             deviceID_[2], deviceID_[3]);
    return aErrNone;
}

// Accepts one to ten digits followed by "\r\n". The value is built in 64 bits, so "4294967295" is
// accepted while "4294967296" is rejected instead of wrapping.
bool NXPSerialClass::DecimalWord(const char* line, size_t count, uint32_t* word)
{
    if (!line || !sTerminated(line, count))
        return false;
    const size_t end = count - TERMINATION_SIZE;
    if (end == 0 || end > 10)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < end; ++i) {
        if (!isdigit(static_cast<unsigned char>(line[i])))
            return false;
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    if (value > UINT32_MAX)
        return false;
    *word = static_cast<uint32_t>(value);
    return true;
}

// Only sends the command. No status line is read here.
int NXPSerialClass::ExecuteFrom(unsigned address)
{
    char command[64];
    snprintf(command, sizeof command, "G %u T\r\n", address);
    int result = SendCommand(command, 0);
    if (result != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(static_cast<aErr>(result)));
    return result;
}

// echo_ changes only after a successful status. That status is parsed with the previous setting,
// which is the mode the chip answered in.
int NXPSerialClass::SetEcho(bool on)
{
    char command[16];
    snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    int result = SimpleCommand(command, STATUS_BUDGET, nullptr);
    if (result == aErrNone)
        echo_ = on;
    return result;
}

// Only the command is sent. The local port keeps the rate it was opened at.
int NXPSerialClass::SetBaudRate(unsigned baud)
{
    char command[64];
    snprintf(command, sizeof command, "B %u %d\r\n", baud, 1);
    return SimpleCommand(command, STATUS_BUDGET, nullptr);
}

// The code is sent zero-padded to five digits. *status stays -1 when the send fails or no status
// line comes.
int NXPSerialClass::UnlockWith(unsigned code, long* status)
{
    char command[32];
    snprintf(command, sizeof command, "U %05u\r\n", code);
    *status = -1;
    int result = SendCommand(command, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    char line[1024];
    size_t count = 0;
    GetLine(line, sizeof line, &count, STATUS_BUDGET);
    *status = StatusCode(line, count, echo_);
    return *status == 0 ? aErrNone : aErrParam;
}

int NXPSerialClass::Unlock()
{
    long status = -1;
    int result = UnlockWith(UNLOCK_CODE, &status);
    // The second code is tried only when the first was refused as an invalid code. Any other
    // failure is returned at once.
    if (result == aErrParam && status == kInvalidCode) {
        Log::log(DEBUG_NXPSerial, "Unlock code %05u refused (%s), trying %05u\n", UNLOCK_CODE,
                 sStatusText(status), UNLOCK_CODE_LPC17XX);
        result = UnlockWith(UNLOCK_CODE_LPC17XX, &status);
    }
    if (result == aErrParam)
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", sStatusText(status));
    return result;
}

int NXPSerialClass::Prepare(unsigned startSector, unsigned endSector)
{
    if (endSector < startSector)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "P %u %u\r\n", startSector, endSector);
    return SimpleCommand(command, STATUS_BUDGET, "Error response ==>[%s]\n");
}

int NXPSerialClass::Erase(unsigned startSector, unsigned endSector)
{
    if (endSector < startSector)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "E %u %u\r\n", startSector, endSector);
    // Each sector adds ERASE_MS_PER_SECTOR to the budget. Sectors 16 to 29 give 14 sectors, so the
    // budget is STATUS_BUDGET + 14 × ERASE_MS_PER_SECTOR.
    unsigned sectors = endSector - startSector + 1;
    if (sectors > 64)
        sectors = 64;  // no chip has more; a wider range is refused at once
    return SimpleCommand(command, STATUS_BUDGET + ERASE_MS_PER_SECTOR * sectors, "Error response ==>[%s]\n");
}

int NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned count)
{
    // The flash address must be a multiple of 256 and count one of 256, 512, 1024 or 4096. A
    // 4096-byte copy waits 16 × COPY_MS_PER_256 beyond the status budget.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char command[96];
    snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return SimpleCommand(command, STATUS_BUDGET + COPY_MS_PER_256 * (count / 256), "Error response ==>[%s]\n");
}

// After the "W" command is accepted, the data goes out as uuencoded lines of at most
// MAX_BYTES_PER_LINE bytes each. Each checksum covers the bytes sent since the last confirmed
// position, and the chip answers "OK" or "RESEND". Only the status line after the command itself
// is checked before data flows.
int NXPSerialClass::Write(unsigned address, unsigned count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "W %u %u\r\n", address, count);
    int result = SendCommand(command, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    char line[1024];
    if (Status(line, sizeof line, STATUS_BUDGET, "Write() Error response ==>[%s]\n", DEBUG_NXPSerial_SR) != aErrNone)
        return aErrParam;

    unsigned position = 0, confirmed = 0;
    int lines = 0, retries = MAX_READ_RETRY;
    result = aErrNone;
    // Room for one length character, four characters per started group of three bytes, the nul and
    // one spare.
    char encoded[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 1];
    while (position < count && result == aErrNone) {
        const unsigned k = count - position < static_cast<unsigned>(MAX_BYTES_PER_LINE) ? count - position
                                                                                       : MAX_BYTES_PER_LINE;
        uuencode(encoded, data + position, k);
        result = Send(encoded, echo_);
        if (result == aErrNone)
            result = Send("\r\n", echo_);
        if (result != aErrNone)
            break;
        position += k;
        ++lines;
        // A checksum follows every LINES_PER_CHECKSUM lines and the last line, however few lines
        // that block holds.
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        const int s = sum(data + confirmed, position - confirmed);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", static_cast<unsigned>(s), s);
        char checksum[32];
        snprintf(checksum, sizeof checksum, "%d\r\n", s);
        result = Send(checksum, echo_);
        if (result != aErrNone)
            break;
        const uint64_t started = aTime_GetMSTicks();
        size_t got = 0;
        GetLine(line, sizeof line, &got, CHECKSUM_BUDGET);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMSTicks() - started + 1));
        // The reply must be exactly "OK\r\n". With echo, the checksum line's echo was consumed up
        // to its LF, and GetLine drops that LF.
        if (strcmp(line, "OK\r\n") == 0) {
            confirmed = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            if (--retries > 0) {
                // "RESEND" rewinds to the last confirmed byte, so the whole block goes out again.
                position = confirmed;
            } else {
                result = aErrTimeout;
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
            }
        } else {
            result = aErrIO;
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
        }
        lines = 0;
    }
    return result;
}

// The mirror of Write: the chip sends uuencoded lines and, after each block, a checksum. Each
// block is answered with "OK" or, up to MAX_READ_RETRY times in all, with "RESEND". Data past
// `confirmed` may be overwritten by the resent block.
int NXPSerialClass::Read(unsigned address, unsigned count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    int result = SendCommand(command, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(static_cast<aErr>(result)));
        return result;
    }
    char line[1024];
    if (Status(line, sizeof line, STATUS_BUDGET, "Error response ==>[%s]\n", DEBUG_NXPSerial) != aErrNone)
        return aErrParam;

    unsigned position = 0, confirmed = 0;
    int lines = 0, retries = MAX_READ_RETRY;
    bool damaged = false;  // a line of this block did not carry what it declared
    result = aErrNone;
    while (position < count && result == aErrNone) {
        size_t got = 0;
        GetLine(line, sizeof line, &got, STATUS_BUDGET);
        if (!sTerminated(line, got)) {
            Log::log(DEBUG_NXPSerial, "Read() no data line at %u of %u\n", position, count);
            result = aErrTimeout;
            break;
        }
        // The terminator is cut off so that Decode sees only the encoded characters.
        line[got - TERMINATION_SIZE] = '\0';
        bool complete = false;
        // Decode returns the declared byte count even for a short line, so position advances as
        // declared. The damaged flag then forces a resend of the whole block. A declared count
        // larger than the room left gives 0, which also marks the block.
        const int declared = Decode(data + position, count - position, line, &complete);
        if (declared == 0 || !complete)
            damaged = true;
        position += static_cast<unsigned>(declared);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;

        GetLine(line, sizeof line, &got, STATUS_BUDGET);
        if (!sTerminated(line, got)) {
            Log::log(DEBUG_NXPSerial, "Read() no checksum at %u of %u\n", position, count);
            result = aErrTimeout;
            break;
        }
        char* end = nullptr;
        const long device = strtol(line, &end, 0);
        // The checksum line counts only when strtol consumed at least one character.
        const bool numeric = end != line;
        if (!damaged && numeric && device == sum(data + confirmed, position - confirmed)) {
            Send("OK\r\n", false);
            if (echo_) {
                char echo[16];
                size_t echoed = 0;
                // Reads back the echo of the OK: three bytes while more blocks follow, all four
                // after the last one.
                Response(echo, sizeof echo, &echoed, "OK\r\n", position < count ? 3 : 4);
            }
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
                     static_cast<int>(count), 100.0 * position / count);
        } else if (--retries > 0) {
            Send("RESEND\r\n", echo_);
            position = confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            result = aErrTimeout;
        }
        lines = 0;
        // damaged is cleared for each new block, after that block's OK or RESEND.
        damaged = false;
    }
    return result;
}

const char* NXPSerialClass::GetErrorText(const char* reply)
{
    if (!reply)
        return ERROR_TEXT[MAX_ERROR];
    // Only the number at the start of the reply counts. Codes outside the table give its last
    // entry.
    const long code = strtol(reply, nullptr, 0);
    return sStatusText(code);
}

// A plain byte sum in 32 unsigned bits, wrapping past 2^32. For example, 0xFF and 0x01 sum to 256.
// A null pointer gives 0.
int NXPSerialClass::sum(const uint8_t* data, unsigned count)
{
    uint32_t total = 0;
    for (unsigned i = 0; data && i < count; ++i)
        total += data[i];
    return static_cast<int>(total);
}

char NXPSerialClass::uuchar(unsigned value)
{
    value &= 0x3F;
    // Six bits plus 0x20, except that 0 becomes a backquote instead of a blank, so encoded lines
    // carry no spaces. For example, 33 becomes 'A'.
    return value == 0 ? '`' : static_cast<char>(value + 0x20);
}

// Writes one length character, then four characters per group of three bytes, then a nul. The
// bytes 00 00 01 become "#```!". Missing bytes in the last group are encoded as zero.
long NXPSerialClass::uuencode(char* out, const uint8_t* data, unsigned count)
{
    size_t at = 0;
    out[at++] = uuchar(count);
    for (unsigned i = 0; i < count; i += 3) {
        const uint32_t b1 = data[i];
        const uint32_t b2 = i + 1 < count ? data[i + 1] : 0;
        const uint32_t b3 = i + 2 < count ? data[i + 2] : 0;
        const uint32_t group = b1 << 16 | b2 << 8 | b3;
        out[at++] = uuchar(group >> 18);
        out[at++] = uuchar(group >> 12);
        out[at++] = uuchar(group >> 6);
        out[at++] = uuchar(group);
    }
    out[at] = '\0';
    return static_cast<long>(count);
}

int NXPSerialClass::Decode(uint8_t* out, unsigned capacity, const char* line, bool* complete)
{
    *complete = false;
    if (!line)
        return 0;
    // The same six-bit mapping in reverse, so a backquote declares 0. An empty line computes (0 -
    // 0x20) & 0x3F = 32.
    const unsigned declared = (static_cast<unsigned char>(line[0]) - 0x20u) & 0x3Fu;
    // When the room is too small, 0 is returned without decoding anything.
    if (capacity < declared || (!out && declared))
        return 0;
    unsigned stored = 0;
    const char* p = line[0] ? line + 1 : line;
    // An empty line that declares bytes counts as overrun at once, without reading past the nul.
    bool overrun = line[0] == '\0' && declared > 0;
    while (!overrun && stored < declared) {
        uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            if (p[k] == '\0') {
                overrun = true;
                break;
            }
            group = group << 6 | ((static_cast<unsigned char>(p[k]) - 0x20u) & 0x3Fu);
        }
        if (overrun)
            break;
        p += 4;
        // Padding bytes of the last group beyond the declared count are not stored: "#```!" stores
        // exactly 00 00 01.
        for (int shift = 16; shift >= 0 && stored < declared; shift -= 8)
            out[stored++] = static_cast<uint8_t>(group >> shift);
    }
    if (overrun)
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    *complete = !overrun;
    return static_cast<int>(declared);
}

// Same as Decode, but the caller cannot see whether the line was complete.
int NXPSerialClass::uudecode(uint8_t* out, unsigned capacity, const char* line)
{
    bool complete = false;
    return Decode(out, capacity, line, &complete);
}

// The smallest copy size CopyToFlash accepts that holds count. For example, 300 gives 512, and
// anything above 4096 is returned unchanged.
unsigned NXPSerialClass::CopyLength(unsigned count)
{
    static const unsigned kSizes[] = {256, 512, 1024, 4096};
    for (unsigned size : kSizes)
        if (count <= size)
            return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

int NXPSerialClass::SectorFromAddress(unsigned address)
{
    const NXPSector* s = NXP_LPC17XX_sectors;
    for (; s->start != -1; ++s) {
        // Widening to 64 bits keeps start + size from wrapping. An address outside every entry
        // ends on the sentinel and gives its sector, 30.
        const uint64_t start = static_cast<uint32_t>(s->start);
        if (start <= address && address < start + s->size)
            break;
    }
    return static_cast<int>(s->sector);
}
