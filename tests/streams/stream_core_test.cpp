// The stream record over a scripted transport: reads with push-back, writes
// with the put/write choice, the push-back ring, records and C strings,
// flushing, destruction, bad records and the wait call.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "aStream.h"
#include "unix_time.h"

namespace {

// A transport that hands out a scripted sequence of get results and records
// what is put and written.
struct Script {
    // One scripted result of the get procedure; the byte is handed out only when err is aErrNone.
    struct Step {
        aErr err;
        uint8_t byte;
    };
    std::deque<Step> steps;
    // Returned for every get once the steps run out; the default of not ready makes a read stop
    // instead of reaching end of data.
    aErr atEnd = aErrNotReady;
    // Counts every get call, including those made after the script is exhausted.
    int gets = 0;
    std::vector<std::string> writes;  // one entry per write-procedure call
    std::string puts;
    aErr putResult = aErrNone;
    // Once puts holds this many bytes, each further put returns putResult and records nothing;
    // SIZE_MAX means no put ever fails.
    size_t putFailAfter = SIZE_MAX;
    aErr deleteResult = aErrNone;
    int deletes = 0;
    int waits = 0;
    aErr waitResult = aErrTimeout;

    // Queues one successful get step for each character of the text.
    void Bytes(const std::string& text)
    {
        for (char c : text)
            steps.push_back({aErrNone, static_cast<uint8_t>(c)});
    }
    // Queues a step that fails with the given result and carries no byte.
    void Result(aErr err) { steps.push_back({err, 0}); }
};

// Serves the script in order; on a failing step the caller's byte is not written, so tests can see
// that failures deliver no data.
aErr ScriptGet(uint8_t* byte, void* ref)
{
    Script* s = static_cast<Script*>(ref);
    s->gets++;
    if (s->steps.empty())
        return s->atEnd;
    Script::Step step = s->steps.front();
    s->steps.pop_front();
    if (step.err == aErrNone)
        *byte = step.byte;
    return step.err;
}

aErr ScriptPut(uint8_t byte, void* ref)
{
    Script* s = static_cast<Script*>(ref);
    if (s->puts.size() >= s->putFailAfter)
        return s->putResult;
    s->puts.push_back(static_cast<char>(byte));
    return aErrNone;
}

// Records each call as one string, so a single write of "ab" can be told apart from two writes or
// from two puts.
aErr ScriptWrite(const uint8_t* bytes, size_t length, void* ref)
{
    static_cast<Script*>(ref)->writes.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return aErrNone;
}

aErr ScriptDelete(void* ref)
{
    Script* s = static_cast<Script*>(ref);
    s->deletes++;
    return s->deleteResult;
}

aErr ScriptWait(void* ref, uint32_t)
{
    Script* s = static_cast<Script*>(ref);
    s->waits++;
    return s->waitResult;
}

// Owns a stream over a script for one test.
struct ScriptStream {
    Script script;
    aStream* stream = nullptr;
    // Disabled procedures are passed as null, the delete procedure is always set, and the script's
    // address is the reference every procedure casts back.
    explicit ScriptStream(bool get = true, bool put = true, bool write = true)
    {
        stream = aStream_Create(get ? ScriptGet : nullptr, put ? ScriptPut : nullptr,
                                write ? ScriptWrite : nullptr, ScriptDelete, &script);
    }
    // Destroys the stream only when the test has not already done so and cleared the pointer.
    ~ScriptStream()
    {
        if (stream)
            aStream_Destroy(&stream);
    }
    // Reads one byte at a time until any result other than aErrNone or until max bytes, collecting
    // what a later read would still receive.
    std::string ReadAll(size_t max = 4096)
    {
        std::string out;
        uint8_t byte = 0;
        while (out.size() < max && aStream_Read(stream, &byte, 1) == aErrNone)
            out.push_back(static_cast<char>(byte));
        return out;
    }
};

std::string Str(const uint8_t* data, size_t n)
{
    return std::string(reinterpret_cast<const char*>(data), n);
}

// ---- aStream_Read ----------------------------------------------------------

TEST(StreamRead, NotReadyKeepsGatheredBytesForTheNextRead)
{
    ScriptStream s;
    s.script.Bytes("ab");
    s.script.Result(aErrNotReady);
    s.script.Bytes("cdef");
    uint8_t buffer[4] = {'x', 'x', 'x', 'x'};
    // The transport gave "ab" and then not ready, so the read fails without copying into the
    // caller's buffer.
    EXPECT_EQ(aStream_Read(s.stream, buffer, 4), aErrNotReady);
    EXPECT_EQ(Str(buffer, 4), "xxxx") << "the caller's buffer is untouched";
    // The two gathered bytes were pushed back into the stream's ring instead of being lost.
    EXPECT_EQ(s.stream->bufCount, 2u);
    // This read takes "ab" from the push-back ring first and then "cd" from the transport, in the
    // original order.
    ASSERT_EQ(aStream_Read(s.stream, buffer, 4), aErrNone);
    EXPECT_EQ(Str(buffer, 4), "abcd");
    ASSERT_EQ(aStream_Read(s.stream, buffer, 2), aErrNone);
    EXPECT_EQ(Str(buffer, 2), "ef");
}

TEST(StreamRead, RepeatedNotReadyLosesNothing)
{
    ScriptStream s;
    for (char c : std::string("0123456789")) {
        s.script.Bytes(std::string(1, c));
        s.script.Result(aErrNotReady);
    }
    uint8_t buffer[10] = {};
    int notReady = 0;
    aErr err;
    // The cap of 100 only stops the loop if a read never completes.
    while ((err = aStream_Read(s.stream, buffer, 10)) == aErrNotReady && notReady < 100)
        notReady++;
    // One byte more each time: the tenth call has nine pushed back plus the last.
    EXPECT_EQ(notReady, 9);
    ASSERT_EQ(err, aErrNone);
    EXPECT_EQ(Str(buffer, 10), "0123456789");
}

struct ReadEndCase {
    const char* name;
    aErr stop;
    aErr expected;
    const char* copied;    // what the caller's buffer starts with afterwards
    const char* leftover;  // what a later read still receives
};

class StreamReadEnd : public ::testing::TestWithParam<ReadEndCase> {};

TEST_P(StreamReadEnd, StopsAsTheTransportSays)
{
    const ReadEndCase& c = GetParam();
    ScriptStream s;
    s.script.Bytes("ab");
    s.script.Result(c.stop);
    s.script.Bytes("zz");
    // Once "zz" is used up, the script reports end of data, so ReadAll stops after the leftover
    // bytes.
    s.script.atEnd = aErrEOF;
    uint8_t buffer[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(aStream_Read(s.stream, buffer, 4), c.expected);
    EXPECT_EQ(Str(buffer, strlen(c.copied)), c.copied);
    EXPECT_EQ(s.ReadAll(), c.leftover);
}

// End of data copies the two gathered bytes and returns EOF; not ready pushes them back so a later
// read sees "abzz"; an I/O or connection error drops them and leaves the buffer untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamReadEnd,
    ::testing::Values(ReadEndCase{"EndOfData", aErrEOF, aErrEOF, "ab--", "zz"},
                      ReadEndCase{"NotReady", aErrNotReady, aErrNotReady, "----", "abzz"},
                      ReadEndCase{"Failure", aErrIO, aErrIO, "----", "zz"},
                      ReadEndCase{"Connection", aErrConnection, aErrConnection, "----", "zz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamRead, LargeReadsUseAHeapCopyAndPushBackInOrder)
{
    ScriptStream s;
    std::string text;
    for (int i = 0; i < 3000; i++)
        text.push_back(static_cast<char>('a' + i % 26));
    s.script.Bytes(text);
    s.script.Result(aErrNotReady);
    s.script.Bytes("!");
    // 3000 bytes arrive before not ready, so the read needs 3001 and must push back all 3000.
    std::vector<uint8_t> buffer(3001);
    EXPECT_EQ(aStream_Read(s.stream, buffer.data(), buffer.size()), aErrNotReady);
    EXPECT_EQ(s.stream->bufCount, 3000u);
    ASSERT_EQ(aStream_Read(s.stream, buffer.data(), buffer.size()), aErrNone);
    EXPECT_EQ(Str(buffer.data(), 3000), text);
    // The byte after not ready follows the 3000 pushed-back bytes, which come back in their
    // original order.
    EXPECT_EQ(buffer[3000], '!');
}

TEST(StreamRead, ZeroBytesAsksNothing)
{
    ScriptStream s;
    uint8_t byte = 0;
    // A zero-length read succeeds without calling the get procedure at all.
    EXPECT_EQ(aStream_Read(s.stream, &byte, 0), aErrNone);
    EXPECT_EQ(s.script.gets, 0);
}

// ---- aStream_Write ---------------------------------------------------------

struct WriteCase {
    const char* name;
    bool put, write;
    const char* data;
    aErr expected;
    const char* puts;            // bytes the put procedure got
    std::vector<std::string> writes;  // write-procedure calls
};

class StreamWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StreamWrite, ChoosesPutOrWrite)
{
    const WriteCase& c = GetParam();
    ScriptStream s(true, c.put, c.write);
    EXPECT_EQ(aStream_Write(s.stream, reinterpret_cast<const uint8_t*>(c.data), strlen(c.data)), c.expected);
    EXPECT_EQ(s.script.puts, c.puts);
    EXPECT_EQ(s.script.writes, c.writes);
}

// With both procedures, one byte goes through put and two or more go in a single write call; with
// only write, even one byte uses write; with only put, bytes go one at a time; with neither,
// aErrMode; an empty write calls nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWrite,
    ::testing::Values(WriteCase{"OneByteUsesPut", true, true, "a", aErrNone, "a", {}},
                      WriteCase{"TwoBytesUseOneWrite", true, true, "ab", aErrNone, "", {"ab"}},
                      WriteCase{"OnlyWriteTakesOneByte", false, true, "a", aErrNone, "", {"a"}},
                      WriteCase{"OnlyPutGoesByteByByte", true, false, "abc", aErrNone, "abc", {}},
                      WriteCase{"NothingToWriteWith", false, false, "abc", aErrMode, "", {}},
                      WriteCase{"EmptyCallsNothing", true, true, "", aErrNone, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamWriteFailure, PutStopsAtTheFirstFailure)
{
    ScriptStream s(true, true, false);
    // Put fails once two bytes have been recorded, so the write returns aErrIO and only "ab"
    // reaches the script.
    s.script.putFailAfter = 2;
    s.script.putResult = aErrIO;
    EXPECT_EQ(aStream_Write(s.stream, reinterpret_cast<const uint8_t*>("abcd"), 4), aErrIO);
    EXPECT_EQ(s.script.puts, "ab");
}

// ---- push-back ring --------------------------------------------------------

TEST(StreamPushBack, GrowsAt511BytesAndKeepsOrder)
{
    ScriptStream s;
    // 511 pushed-back bytes fit in the starting capacity of 512; the next one doubles it to 1024.
    for (int i = 0; i < 511; i++)
        ASSERT_EQ(aStreamBufferChar(s.stream, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(s.stream->bufCapacity, 512u);
    ASSERT_EQ(aStreamBufferChar(s.stream, static_cast<uint8_t>(511)), aErrNone);
    EXPECT_EQ(s.stream->bufCapacity, 1024u);
    EXPECT_EQ(s.stream->bufCount, 512u);
    std::vector<uint8_t> out(512);
    ASSERT_EQ(aStream_Read(s.stream, out.data(), out.size()), aErrNone);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << "at " << i;
    // The read is fully served from the push-back ring, so the transport is never asked.
    EXPECT_EQ(s.script.gets, 0) << "push-back bytes come before the transport";
}

TEST(StreamPushBack, GrowingAWrappedRingKeepsOrder)
{
    ScriptStream s;
    // Fill, drain part, refill past the end of the storage so the ring wraps,
    // then grow it.
    int next = 0, expect = 0;
    for (; next < 400; next++)
        ASSERT_EQ(aStreamBufferChar(s.stream, static_cast<uint8_t>(next)), aErrNone);
    uint8_t out[300];
    // Draining 300 bytes leaves 100 held and moves the read position well into the storage.
    ASSERT_EQ(aStream_Read(s.stream, out, 300), aErrNone);
    for (int i = 0; i < 300; i++, expect++)
        ASSERT_EQ(out[i], static_cast<uint8_t>(expect));
    // The 411 new bytes run past the end of the 512-byte storage and continue at its start, so the
    // write position ends below the read position.
    for (; next < 400 + 411; next++)  // 100 + 411 = 511 held: full, wrapped
        ASSERT_EQ(aStreamBufferChar(s.stream, static_cast<uint8_t>(next)), aErrNone);
    EXPECT_EQ(s.stream->bufCapacity, 512u);
    EXPECT_LT(s.stream->bufWrite, s.stream->bufRead) << "the ring has wrapped";
    // With 1700 bytes held the test expects capacity 2048, two doublings from 512, and growing a
    // wrapped ring must keep the bytes in order.
    for (; next < 2000; next++)
        ASSERT_EQ(aStreamBufferChar(s.stream, static_cast<uint8_t>(next)), aErrNone);
    EXPECT_EQ(s.stream->bufCapacity, 2048u);
    std::vector<uint8_t> rest(2000 - 300);
    // Reading the 1700 held bytes returns them in push order, continuing from 300, across the wrap
    // and both growths.
    ASSERT_EQ(aStream_Read(s.stream, rest.data(), rest.size()), aErrNone);
    for (size_t i = 0; i < rest.size(); i++, expect++)
        ASSERT_EQ(rest[i], static_cast<uint8_t>(expect)) << "at " << i;
}

// ---- records ---------------------------------------------------------------

struct RecordCase {
    const char* name;
    std::string input;       // transport bytes, then atEnd
    aErr atEnd;
    std::string terminator;
    size_t size;
    aErr expected;
    std::string record;
    std::string leftover;    // bytes a later read still receives
};

class StreamRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StreamRecord, ReadsOneRecord)
{
    const RecordCase& c = GetParam();
    ScriptStream s;
    s.script.Bytes(c.input);
    s.script.atEnd = c.atEnd;
    // The buffer has one guard byte past size, and length starts at 999 so the test can tell it
    // was set.
    std::vector<uint8_t> buffer(c.size + 1, '#');
    uint64_t length = 999;
    aErr err = aStream_ReadRecord(s.stream, buffer.data(), &length, c.size,
                                  reinterpret_cast<const uint8_t*>(c.terminator.data()), c.terminator.size());
    EXPECT_EQ(err, c.expected);
    // The record is compared only when the read succeeded, or reached end of data after gathering
    // some bytes.
    if (err == aErrNone || (err == aErrEOF && !c.record.empty())) {
        EXPECT_EQ(Str(buffer.data(), length), c.record);
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past size";
    }
    // Switching the script to end of data lets ReadAll stop after the bytes the record read left
    // behind.
    s.script.atEnd = aErrEOF;
    EXPECT_EQ(s.ReadAll(), c.leftover);
}

// A lone CR is data; in "a\r\r\n" the first CR becomes data when the match breaks; "xaaab!" with
// "aab" shows matching resumes inside a broken prefix; a full buffer ends the record with
// aErrNone; at end of data gathered bytes, partial terminator included, are returned with aErrEOF;
// not ready pushes everything back; a failure drops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRecord,
    ::testing::Values(
        RecordCase{"CrLf", "ab\r\ncd", aErrEOF, "\r\n", 16, aErrNone, "ab", "cd"},
        RecordCase{"Empty", "\r\nx", aErrEOF, "\r\n", 16, aErrNone, "", "x"},
        RecordCase{"LoneCrIsData", "a\rb\r\n", aErrEOF, "\r\n", 16, aErrNone, "a\rb", ""},
        RecordCase{"CrBeforeCrLf", "a\r\r\n", aErrEOF, "\r\n", 16, aErrNone, "a\r", ""},
        RecordCase{"OverlappingPrefix", "xaaab!", aErrEOF, "aab", 16, aErrNone, "xa", "!"},
        RecordCase{"FullWithoutTerminator", "abcdef\r\n", aErrEOF, "\r\n", 4, aErrNone, "abcd", "ef\r\n"},
        RecordCase{"FullInsideBrokenMatch", "a\rbc", aErrEOF, "\r\n", 2, aErrNone, "a\r", "bc"},
        RecordCase{"EndOfDataCompletes", "abc", aErrEOF, "\r\n", 16, aErrEOF, "abc", ""},
        RecordCase{"EndInsideTerminator", "abc\r", aErrEOF, "\r\n", 16, aErrEOF, "abc\r", ""},
        RecordCase{"EndInsideLongTerminator", "axy", aErrEOF, "xyz", 2, aErrEOF, "ax", "y"},
        RecordCase{"EndWithNothing", "", aErrEOF, "\r\n", 16, aErrEOF, "", ""},
        RecordCase{"NotReadyKeepsBytes", "ab\r", aErrNotReady, "\r\n", 16, aErrNotReady, "", "ab\r"},
        RecordCase{"FailureDropsBytes", "ab", aErrIO, "\r\n", 16, aErrIO, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamRecordResume, TerminatorSplitByNotReady)
{
    ScriptStream s;
    s.script.Bytes("ab\r");
    s.script.Result(aErrNotReady);
    s.script.Bytes("\nnext");
    uint8_t buffer[8];
    uint64_t length = 0;
    const uint8_t crlf[] = {'\r', '\n'};
    // The CR was gathered before not ready, so "ab\r" is pushed back and the record is not
    // returned yet.
    EXPECT_EQ(aStream_ReadRecord(s.stream, buffer, &length, sizeof buffer, crlf, 2), aErrNotReady);
    // The retry takes "ab\r" from the push-back ring and "\n" from the transport, completing the
    // terminator.
    ASSERT_EQ(aStream_ReadRecord(s.stream, buffer, &length, sizeof buffer, crlf, 2), aErrNone);
    EXPECT_EQ(Str(buffer, length), "ab");
}

TEST(StreamRecordWrite, WritesBytesThenTerminator)
{
    ScriptStream s;
    const uint8_t crlf[] = {'\r', '\n'};
    ASSERT_EQ(aStream_WriteRecord(s.stream, reinterpret_cast<const uint8_t*>("abc"), 3, crlf, 2), aErrNone);
    // The record goes out as two write calls, the data and then the terminator.
    EXPECT_EQ(s.script.writes, (std::vector<std::string>{"abc", "\r\n"}));
    // A zero-length terminator or any null pointer is refused with aErrParam.
    EXPECT_EQ(aStream_WriteRecord(s.stream, reinterpret_cast<const uint8_t*>("abc"), 3, crlf, 0), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(s.stream, nullptr, 3, crlf, 2), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(s.stream, reinterpret_cast<const uint8_t*>("abc"), 3, nullptr, 2), aErrParam);
}

TEST(StreamCString, WritesAndReadsNulTerminatedStrings)
{
    ScriptStream s;
    ASSERT_EQ(aStream_WriteCString(s.stream, "hello"), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(s.stream, "line", "\r\n"), aErrNone);
    ASSERT_EQ(s.script.writes.size(), 3u);
    // The C string is written with its NUL, six bytes for "hello".
    EXPECT_EQ(s.script.writes[0], std::string("hello\0", 6));
    EXPECT_EQ(s.script.writes[1], "line");
    // The record's text goes without a NUL, and the terminator string is written with its NUL.
    EXPECT_EQ(s.script.writes[2], std::string("\r\n\0", 3));

    // Read them back from the script.
    for (const std::string& w : s.script.writes)
        s.script.Bytes(w);
    s.script.atEnd = aErrEOF;
    char text[16];
    ASSERT_EQ(aStream_ReadCString(s.stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "hello");
    // The record read stops at "\r\n" and the text comes back NUL-terminated.
    ASSERT_EQ(aStream_ReadCStringRecord(s.stream, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "line");
    ASSERT_EQ(aStream_ReadCString(s.stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "") << "the NUL after the terminator is an empty string";
}

TEST(StreamCString, LongStringIsCutAtSizeMinusOne)
{
    ScriptStream s;
    s.script.Bytes(std::string("abcdefgh\0", 9));
    char text[5];
    // A buffer of 5 holds four characters plus the NUL, so "abcdefgh" comes back as "abcd" and
    // then "efgh" on the next call.
    ASSERT_EQ(aStream_ReadCString(s.stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "abcd");
    ASSERT_EQ(aStream_ReadCString(s.stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "efgh");
    // A buffer of 1 leaves no room for any character and is refused, and so is an empty
    // terminator.
    EXPECT_EQ(aStream_ReadCString(s.stream, text, 1), aErrParam);
    EXPECT_EQ(aStream_ReadCStringRecord(s.stream, text, sizeof text, ""), aErrParam);
}

// ---- flush -----------------------------------------------------------------

TEST(StreamFlush, CopiesUntilTheSourceStops)
{
    ScriptStream source, sink;
    aStreamBufferChar(source.stream, 'P');
    source.script.Bytes("abc");
    source.script.atEnd = aErrEOF;
    // The pushed-back 'P' is copied before the transport's bytes, and end of data from the source
    // counts as success.
    EXPECT_EQ(aStream_Flush(source.stream, sink.stream), aErrNone);
    // The sink receives the copy through put, one byte at a time.
    EXPECT_EQ(sink.script.puts, "Pabc");

    ScriptStream idle, sink2;
    idle.script.Bytes("xy");
    // The source's not ready is returned, after the bytes it did supply were passed on.
    EXPECT_EQ(aStream_Flush(idle.stream, sink2.stream), aErrNotReady);
    EXPECT_EQ(sink2.script.puts, "xy");

    ScriptStream noGet(false, true, true), noPut(true, false, true);
    // A source without get or a sink without put gives aErrMode; a null source gives aErrParam.
    EXPECT_EQ(aStream_Flush(noGet.stream, sink.stream), aErrMode);
    EXPECT_EQ(aStream_Flush(source.stream, noPut.stream), aErrMode);
    EXPECT_EQ(aStream_Flush(nullptr, sink.stream), aErrParam);
}

// ---- life cycle and bad records -------------------------------------------

TEST(StreamLife, DestroyRunsDeleteAndReturnsItsResult)
{
    Script script;
    script.deleteResult = aErrBusy;
    aStream* stream = aStream_Create(ScriptGet, nullptr, nullptr, ScriptDelete, &script);
    ASSERT_NE(stream, nullptr);
    // A created stream carries the check value that every call tests before using the record.
    EXPECT_EQ(stream->check, aSTREAMCHECK);
    aStreamBufferChar(stream, 1);
    // Destroy runs the delete procedure once, even with bytes still pushed back, returns its
    // result and clears the caller's pointer.
    EXPECT_EQ(aStream_Destroy(&stream), aErrBusy);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deletes, 1);
    // The cleared pointer and a null address are both refused.
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);

    // A stream with no procedures and no reference can be created and destroyed with aErrNone.
    aStream* bare = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(aStream_Destroy(&bare), aErrNone);
}

TEST(StreamLife, BadRecordsAreRefusedEverywhere)
{
    // A zeroed record with a get procedure but a wrong check value stands for a record that was
    // never created.
    aStream forged{};
    forged.getProc = ScriptGet;
    forged.check = 0x1234;
    uint8_t buffer[4];
    uint64_t length = 0;
    const uint8_t term[] = {'\n'};
    for (aStream* bad : {static_cast<aStream*>(nullptr), &forged}) {
        EXPECT_EQ(aStream_Read(bad, buffer, 4), aErrParam);
        EXPECT_EQ(aStream_Write(bad, buffer, 4), aErrParam);
        EXPECT_EQ(aStream_ReadRecord(bad, buffer, &length, 4, term, 1), aErrParam);
        EXPECT_EQ(aStream_WriteRecord(bad, buffer, 4, term, 1), aErrParam);
        EXPECT_EQ(aStream_ReadCString(bad, reinterpret_cast<char*>(buffer), 4), aErrParam);
        EXPECT_EQ(aStream_WriteCString(bad, "x"), aErrParam);
        EXPECT_EQ(aStream_ReadCStringRecord(bad, reinterpret_cast<char*>(buffer), 4, "\n"), aErrParam);
        EXPECT_EQ(aStream_WriteCStringRecord(bad, "x", "\n"), aErrParam);
        EXPECT_EQ(aStreamBufferChar(bad, 1), aErrParam);
        EXPECT_EQ(aStream_SetWaitProc(bad, ScriptWait), aErrParam);
        EXPECT_EQ(aStream_WaitReadable(bad, 0), aErrParam);
    }
    // Pushing a byte back into the forged record allocated no storage.
    EXPECT_EQ(forged.buf, nullptr);

    ScriptStream s;
    // On a valid stream, a null data pointer, a zero-length or null terminator, a null length
    // pointer or a zero size is refused with aErrParam.
    EXPECT_EQ(aStream_Read(s.stream, nullptr, 4), aErrParam);
    EXPECT_EQ(aStream_Write(s.stream, nullptr, 4), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.stream, buffer, &length, 4, term, 0), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.stream, buffer, &length, 4, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(s.stream, buffer, nullptr, 4, term, 1), aErrParam);
    ScriptStream writeOnly(false, true, true);
    // A stream without a get procedure refuses reads with aErrMode.
    EXPECT_EQ(aStream_Read(writeOnly.stream, buffer, 4), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(writeOnly.stream, buffer, &length, 4, term, 1), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(s.stream, buffer, &length, 0, term, 1), aErrParam);
}

// ---- waiting ---------------------------------------------------------------

TEST(StreamWait, PushBackAnswersAtOnceThenTheProcedureDecides)
{
    ScriptStream s;
    ASSERT_EQ(aStream_SetWaitProc(s.stream, ScriptWait), aErrNone);
    // With nothing pushed back, the wait procedure is asked and its timeout is returned.
    EXPECT_EQ(aStream_WaitReadable(s.stream, 1000), aErrTimeout);
    EXPECT_EQ(s.script.waits, 1);
    aStreamBufferChar(s.stream, 'x');
    // A pushed-back byte makes the stream readable at once, with no procedure call.
    EXPECT_EQ(aStream_WaitReadable(s.stream, 1000), aErrNone);
    EXPECT_EQ(s.script.waits, 1) << "push-back bytes need no transport wait";
    s.script.waitResult = aErrConnection;
    uint8_t byte;
    ASSERT_EQ(aStream_Read(s.stream, &byte, 1), aErrNone);
    // After that byte is read, the procedure decides again and its connection error is returned.
    EXPECT_EQ(aStream_WaitReadable(s.stream, 1000), aErrConnection);
}

TEST(StreamWait, WithoutAProcedureSleepsOneMillisecond)
{
    ScriptStream s;
    uint64_t start = aTime_GetMSTicks();
    // Without a procedure each wait returns aErrNone after a pause of about one millisecond, so
    // twenty calls take at least 20 ms.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(aStream_WaitReadable(s.stream, 5000), aErrNone);
    uint64_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_GE(elapsed, 20u);
    // The upper bound shows no call waited for its 5000 ms timeout.
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(aStream_WaitReadable(s.stream, 0), aErrNone);
    ASSERT_EQ(aStream_SetWaitProc(s.stream, ScriptWait), aErrNone);
    // Setting a null procedure removes the one just set, so the later wait asks the script
    // nothing.
    ASSERT_EQ(aStream_SetWaitProc(s.stream, nullptr), aErrNone);
    EXPECT_EQ(aStream_WaitReadable(s.stream, 0), aErrNone);
    EXPECT_EQ(s.script.waits, 0);
}

}  // namespace
