// The virtual module's loader over a plain TCP socket: a whole update
// written out byte by byte (plain data requests and UEIBytes), the code it
// keeps, its reboot into the new version, and each upgrade fault.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "module_fixture.h"
#include "platform_scratch.h"

namespace {

// A file that cannot be opened yields empty Bytes, so a comparison against expected content fails
// instead of throwing.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Waits until the module accepts connections again; the time it took.
std::unique_ptr<RawPacketIO> Reconnect(TcpModule& module, std::chrono::milliseconds limit,
                                       std::chrono::milliseconds* took = nullptr)
{
    // Polls every 20 ms until the limit passes; took is written only on success, so a caller's
    // value stays as it was when nullptr is returned.
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (auto io = module.Connect()) {
            if (took)
                *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return io;
        }
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// Every loader request in these tests comes after this exchange; the first out-of-order case shows
// that a prepare sent without it is refused.
void InitLoader(RawPacketIO& io) { ExpectReply(io, 2, {0x5F, 0x00}, {2, {0x5F, 0x00, 0x10, 0x00, 0x00, 0x00}}); }

void StartLoader(RawPacketIO& io) { ExpectReply(io, 2, {0x5F, 0x02}, {2, {0x5F, 0x02}}); }

// The parameter chooses how firmware pieces travel: true sends them as UEIBytes, false as plain
// data requests.
class ModuleUpdate : public ::testing::TestWithParam<bool> {};

TEST_P(ModuleUpdate, KeepsWhatItReceivedAndComesBackWithTheNewVersion)
{
    const bool uei = GetParam();
    ScratchDir scratch;
    ztmod::ModuleConfig c = QuietConfig();
    // The version and build set here are what the module reports once it has rebooted, checked
    // after Reconnect below.
    c.behaviour.next_version = ztmod::PackVersion(1, 10, 2);
    c.behaviour.next_build = 1204;
    c.behaviour.save_loader = scratch / "loader.bin";
    c.behaviour.save_firmware = scratch / "firmware.bin";
    TcpModule module(c);
    auto io = module.Connect();

    // Prepared with 1 rather than 0, this block ends up among loader_blocks, and the final check
    // expects its flags to be 1; it always goes as plain data, whatever the parameter.
    Bytes loader = Pattern(60, 1);
    InitLoader(*io);
    ExpectReply(*io, 2, Prepare(1, 0x10000000), PrepareOk());
    SendPlainData(*io, loader);
    ExpectReply(*io, 2, {0x5F, 0x04}, SumReply(ByteSum(loader)));
    StartLoader(*io);
    // loader.bin must already be written after StartLoader and before any reboot.
    EXPECT_EQ(ReadFile(scratch / "loader.bin"), loader) << "the loader is saved when it starts";

    // Two firmware blocks; the first goes in pieces of the block size.
    Bytes block_a = Pattern(1500, 9), block_b = Pattern(100, 77);
    // block_b starts at 0x8000, which firmware_blocks()[1].address is checked against at the end.
    for (auto [address, code] : {std::pair{0x00000000u, block_a}, std::pair{0x00008000u, block_b}}) {
        ExpectReply(*io, 2, Prepare(0, address), PrepareOk());
        // Pieces are at most 1024 bytes: block_a (1500) goes as 1024 then 476, and block_b (100)
        // as a single piece.
        for (size_t at = 0; at < code.size(); at += 1024) {
            Bytes piece(code.begin() + long(at), code.begin() + long(std::min(code.size(), at + 1024)));
            if (uei)
                SendUEIData(*io, piece);
            else
                SendPlainData(*io, piece);
            // Each sum covers only the piece sent since the previous write, so it is computed from
            // the piece and not from the whole block.
            ExpectReply(*io, 2, {0x5F, 0x04}, SumReply(ByteSum(piece)));
            // The write's size must equal what was sent since the last write; a mismatch is
            // refused, as the end of OutOfOrderRequestsAreRefused shows.
            ExpectReply(*io, 2, Write(uint16_t(piece.size())), {2, {0x5F, 0x07, 0x00}});
        }
    }
    // Sent with no reply expected: the module reboots instead of answering.
    ASSERT_TRUE(io->Send(2, {0x5F, 0x06}));
    EXPECT_TRUE(io->Closed(1000ms)) << "a reboot drops the link";
    // While the module is down a raw connect must fail, not just go unanswered.
    EXPECT_LT(RawConnect(module.port()), 0) << "and refuses connections while it is down";
    std::chrono::milliseconds took{};
    auto back = Reconnect(module, 3000ms, &took);
    ASSERT_TRUE(back) << "the module did not come back";
    // The module stays unreachable for at least 200 ms before it accepts connections again.
    EXPECT_GE(took.count(), 200);
    ExpectReply(*back, 2, {0x03, 0x47, 0x20}, {2, {0x03, 0x07, 0x00, 0x1A, 0x00, 0x00, 0x02}});
    ExpectReply(*back, 2, {0x49, 0xFF}, {2, Cat({0x49, 0xFF}, Be32(1204))});

    // firmware.bin holds the blocks one after another in the order they were prepared.
    EXPECT_EQ(ReadFile(scratch / "firmware.bin"), Cat(block_a, block_b));
    module.With([&](ztmod::VirtualModule& vm) {
        ASSERT_EQ(vm.core().firmware_blocks().size(), 2u);
        EXPECT_EQ(vm.core().firmware_blocks()[1].address, 0x8000u);
        EXPECT_EQ(vm.core().loader_blocks()[0].flags, 1);
        EXPECT_EQ(vm.core().LoaderBytes(), loader);
        // Exactly one reboot: the final request of the update.
        EXPECT_EQ(vm.core().reboots(), 1u);
    });
}

// The generator names the two instances PlainData and UEIBytes instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndUEIBytes, ModuleUpdate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UEIBytes" : "PlainData"; });

TEST(ModuleUpdate, UEIBytesSequenceNumbersWrapAtSevenBits)
{
    ztmod::ModuleConfig c = QuietConfig();
    // A 4096-byte block size lets the whole piece go before a single sum and write;
    // PrepareOk(4096) is the prepare reply that carries this size.
    c.behaviour.block_size = 4096;
    TcpModule module(c);
    auto io = module.Connect();
    InitLoader(*io);
    StartLoader(*io);
    ExpectReply(*io, 2, Prepare(0, 0), PrepareOk(4096));
    // At more than 128 packets the seven-bit sequence numbers have to wrap at least once, and the
    // stored bytes show that no packet was lost or reordered.
    Bytes piece = Pattern(4096, 5);  // 171 packets
    SendUEIData(*io, piece);
    ExpectReply(*io, 2, {0x5F, 0x04}, SumReply(ByteSum(piece)));
    ExpectReply(*io, 2, Write(4096), {2, {0x5F, 0x07, 0x00}});
    module.With([&](ztmod::VirtualModule& vm) { EXPECT_EQ(vm.core().FirmwareBytes(), piece); });
}

// Preparing the same address a second time replaces the earlier block, so only one block remains
// and it holds the second code.
TEST(ModuleUpdate, ABlockAnnouncedAgainStartsOver)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    InitLoader(*io);
    StartLoader(*io);
    Bytes first = Pattern(30, 1), second = Pattern(30, 2);
    for (const Bytes& code : {first, second}) {
        ExpectReply(*io, 2, Prepare(0, 0x4000), PrepareOk());
        SendPlainData(*io, code);
        ExpectReply(*io, 2, {0x5F, 0x04}, SumReply(ByteSum(code)));
        ExpectReply(*io, 2, Write(30), {2, {0x5F, 0x07, 0x00}});
    }
    module.With([&](ztmod::VirtualModule& vm) {
        ASSERT_EQ(vm.core().firmware_blocks().size(), 1u);
        EXPECT_EQ(vm.core().FirmwareBytes(), second);
    });
}

TEST(ModuleUpdate, OutOfOrderRequestsAreRefused)
{
    struct Case {
        const char* what;
        bool init, load;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"prepare before the loader is initialised", false, false, Prepare(0, 0), {0x5F, 0x07, 7, 0, 0}},
        {"data before a prepare", true, true, {0x5F, 0x01, 1, 2, 3}, {0x5F, 0x01, 0}},
        {"a sum before a prepare", true, true, {0x5F, 0x04}, {0x5F, 0x07, 7, 0, 0, 0, 0}},
        {"a write of more than was sent", true, true, Write(10), {0x5F, 0x07, 7}},
        {"a prepare without its address", true, true, {0x5F, 0x03, 0}, {0x5F, 0x07, 27, 0, 0}},
    };
    // Each case gets a fresh module, so loader state from one case cannot leak into the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TcpModule module(QuietConfig());
        auto io = module.Connect();
        if (k.init)
            InitLoader(*io);
        if (k.load)
            StartLoader(*io);
        ExpectReply(*io, 2, k.request, {2, k.reply});
    }
    // A write whose size is not what was sent since the last write.
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    InitLoader(*io);
    StartLoader(*io);
    ExpectReply(*io, 2, Prepare(0, 0), PrepareOk());
    SendPlainData(*io, Pattern(20, 3));
    ExpectReply(*io, 2, Write(21), {2, {0x5F, 0x07, 14}});
}

// ---- faults ----

class UpgradeFault : public ::testing::Test {
protected:
    // Every fault test starts with the loader initialised and started; block_size defaults to
    // 1024.
    void Start(const std::vector<std::string>& faults, uint16_t block_size = 1024)
    {
        ztmod::ModuleConfig c = QuietConfig();
        c.faults = faults;
        c.behaviour.block_size = block_size;
        module_ = std::make_unique<TcpModule>(c);
        io_ = module_->Connect();
        InitLoader(*io_);
        StartLoader(*io_);
    }
    std::unique_ptr<TcpModule> module_;
    std::unique_ptr<RawPacketIO> io_;
};

TEST_F(UpgradeFault, WrongSumIsOneOffForTheChosenSumOnly)
{
    // Only the second sum answer is wrong, off by one; the first and third are correct, as the
    // extra values {0, 1, 0} in the loop encode.
    Start({"wrong-sum@2"});
    Bytes code = Pattern(40, 4);
    for (uint32_t extra : {0u, 1u, 0u}) {
        ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
        SendPlainData(*io_, code);
        ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code) + extra));
    }
    // The module's log records each fault as it fires.
    EXPECT_NE(module_->Log().find("fault wrong-sum@2"), std::string::npos);
}

TEST_F(UpgradeFault, ShortDataCountDiscardsTheChunkUntilItIsSentAgain)
{
    // The second data request is counted as 25 bytes instead of 26, and its chunk is dropped;
    // sending it again is counted in full.
    Start({"short-data@2"});
    ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
    Bytes a = Pattern(26, 1), b = Pattern(26, 2);
    ExpectReply(*io_, 2, Cat({0x5F, 0x01}, a), {2, {0x5F, 0x01, 26}});
    ExpectReply(*io_, 2, Cat({0x5F, 0x01}, b), {2, {0x5F, 0x01, 25}});
    ExpectReply(*io_, 2, Cat({0x5F, 0x01}, b), {2, {0x5F, 0x01, 26}});
    // The sum and the write of 52 (26 + 26) cover a and the resent b only, so the discarded chunk
    // left nothing behind.
    ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(Cat(a, b))));
    ExpectReply(*io_, 2, Write(52), {2, {0x5F, 0x07, 0x00}});
    module_->With([&](ztmod::VirtualModule& vm) { EXPECT_EQ(vm.core().FirmwareBytes(), Cat(a, b)); });
}

TEST_F(UpgradeFault, RefusedPrepareHasANonZeroStatus)
{
    // Only the first prepare is refused, with status 1; the next prepare succeeds.
    Start({"refuse-prepare@1"});
    ExpectReply(*io_, 2, Prepare(0, 0), {2, {0x5F, 0x07, 0x01, 0x00, 0x00}});
    ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
}

TEST_F(UpgradeFault, ABlockFailsItsFirstKAttempts)
{
    // Each address fails its first two attempts with status 1 and passes on the third.
    Start({"fail-block=2"});
    Bytes code = Pattern(30, 6);
    for (uint8_t status : {1, 1, 0}) {
        ExpectReply(*io_, 2, Prepare(0, 0x100), PrepareOk());
        SendPlainData(*io_, code);
        ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code), status));
    }
    // Another block has its own count.
    ExpectReply(*io_, 2, Prepare(0, 0x200), PrepareOk());
    SendPlainData(*io_, code);
    ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code), 1));
}

TEST_F(UpgradeFault, RequestFaultsMissStallOrGarbleTheChosenReply)
{
    struct Case {
        std::string fault;
        enum { kMissing, kLate, kGarbled } effect;
    } cases[] = {
        {"no-reply:prepare@1", Case::kMissing},
        {"stall:prepare=300", Case::kLate},
        {"garbage:prepare=5", Case::kGarbled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Start({c.fault});
        // Timed from the send, so a stall is measured including any wait before the reply.
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(io_->Send(2, Prepare(0, 0)));
        if (c.effect == Case::kGarbled) {
            // The five garbage bytes come before the real reply; each one is odd, so a reader
            // cannot take it for the start of a packet.
            Bytes noise = io_->ReadBytes(1000ms, 5);
            ASSERT_EQ(noise.size(), 5u);
            for (uint8_t b : noise)
                EXPECT_EQ(b & 1, 1) << "line noise is odd bytes, never a packet start";
        }
        // A missing reply is waited for only 300 ms, which keeps the case short; the other cases
        // allow a full second.
        std::optional<RawPacket> reply = io_->Read(c.effect == Case::kMissing ? 300ms : 1000ms);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.effect == Case::kMissing) {
            EXPECT_FALSE(reply.has_value());
            ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());  // only the first is lost
        } else {
            EXPECT_EQ(reply, PrepareOk());
        }
        if (c.effect == Case::kLate) {
            // 290 rather than 300 leaves room for timer granularity against the 300 ms stall.
            EXPECT_GE(took, 290ms);
        }
    }
}

TEST_F(UpgradeFault, AStrayPacketFollowsTheChosenAnswer)
{
    // After the second sum answer the module sends the extra packet written in hex in the fault
    // string; the first sum is followed by nothing.
    Start({"stray:sum@2=5F0700"});
    Bytes code = Pattern(20, 5);
    for (bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "second sum" : "first sum");
        ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
        SendPlainData(*io_, code);
        ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code)));
        if (stray)
            EXPECT_EQ(io_->Read(1000ms), (RawPacket{2, {0x5F, 0x07, 0x00}}));
        else
            EXPECT_FALSE(io_->Read(200ms).has_value());
    }
}

TEST_F(UpgradeFault, AFailedWriteWritesNothing)
{
    // The first write fails with status 1 and stores nothing; the repeated write succeeds and
    // stores the code.
    Start({"fail-write@1"});
    Bytes code = Pattern(20, 8);
    for (uint8_t status : {1, 0}) {
        ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
        SendPlainData(*io_, code);
        ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code)));
        ExpectReply(*io_, 2, Write(20), {2, {0x5F, 0x07, status}});
        module_->With([&](ztmod::VirtualModule& vm) {
            EXPECT_EQ(vm.core().FirmwareBytes(), status ? Bytes{} : code);
        });
    }
}

TEST_F(UpgradeFault, KeepFirmwareComesBackWithTheOldBuildAfterAWrite)
{
    // With keep-firmware the write succeeds, yet after the reboot the module reports QuietConfig's
    // build and not a new one.
    Start({"keep-firmware"});
    Bytes code = Pattern(20, 9);
    ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
    SendPlainData(*io_, code);
    ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(code)));
    ExpectReply(*io_, 2, Write(20), {2, {0x5F, 0x07, 0x00}});
    ASSERT_TRUE(io_->Send(2, {0x5F, 0x06}));
    EXPECT_TRUE(io_->Closed(1000ms));
    auto back = Reconnect(*module_, 3000ms);
    ASSERT_TRUE(back);
    ExpectReply(*back, 2, {0x49, 0xFF}, {2, Cat({0x49, 0xFF}, Be32(QuietConfig().identity.build))});
}

TEST_F(UpgradeFault, DisconnectAtAChosenPhaseDropsTheLinkForAWhile)
{
    // The link drops when the first write arrives and stays down for about 400 ms; the write
    // itself is never carried out.
    Start({"disconnect:write@1=400"});
    ExpectReply(*io_, 2, Prepare(0, 0), PrepareOk());
    SendPlainData(*io_, Pattern(10, 1));
    ExpectReply(*io_, 2, {0x5F, 0x04}, SumReply(ByteSum(Pattern(10, 1))));
    ASSERT_TRUE(io_->Send(2, Write(10)));
    EXPECT_TRUE(io_->Closed(1000ms));
    std::chrono::milliseconds took{};
    auto back = Reconnect(*module_, 3000ms, &took);
    ASSERT_TRUE(back);
    // 300 instead of 400, since Reconnect's clock starts only after Closed has returned.
    EXPECT_GE(took.count(), 300);
    // The write never happened; the loader still holds the piece.
    ExpectReply(*back, 2, Write(10), {2, {0x5F, 0x07, 0x00}});
}

// Four modes: kStay answers and keeps the link; kDrop answers, then drops; kLate drops and answers
// after the reconnect; kNever drops and does not come back.
TEST(LoaderStart, EachModeTreatsTheLinkItsOwnWay)
{
    struct Case {
        ztmod::LoaderStart mode;
        bool answered_before_drop;
        bool dropped;
        bool comes_back;
        bool answered_after;
    } cases[] = {
        {ztmod::LoaderStart::kStay, true, false, true, false},
        {ztmod::LoaderStart::kDrop, true, true, true, false},
        {ztmod::LoaderStart::kLate, false, true, true, true},
        {ztmod::LoaderStart::kNever, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ztmod::LoaderStartName(c.mode));
        ztmod::ModuleConfig config = QuietConfig();
        config.behaviour.loader_start = c.mode;
        TcpModule module(config);
        auto io = module.Connect();
        InitLoader(*io);
        // Sent by hand instead of through StartLoader, because some modes answer late or not at
        // all.
        ASSERT_TRUE(io->Send(2, {0x5F, 0x02}));
        std::optional<RawPacket> reply = io->Read(300ms);
        EXPECT_EQ(reply.has_value(), c.answered_before_drop);
        // When no drop is expected only 100 ms is spent confirming the link stays open.
        EXPECT_EQ(io->Closed(c.dropped ? 1000ms : 100ms), c.dropped);
        if (!c.dropped)
            continue;
        auto back = Reconnect(module, 1000ms);
        EXPECT_EQ(back != nullptr, c.comes_back);
        if (!back)
            continue;
        // An empty request with an empty reply checks that the new link carries packets before any
        // late answer is awaited.
        ExpectReply(*back, 0xAD, {}, {2, {}});
        // kLate's answer may take a while, so it gets 1500 ms; the other modes only need to show
        // that nothing comes within 600 ms.
        std::optional<RawPacket> late = back->Read(c.answered_after ? 1500ms : 600ms);
        EXPECT_EQ(late.has_value(), c.answered_after);
        if (late) {
            EXPECT_EQ(*late, (RawPacket{2, {0x5F, 0x02}}));
        }
        // The loader runs: firmware blocks are taken.
        ExpectReply(*back, 2, Prepare(0, 0), PrepareOk());
    }
}

TEST(ModuleReset, ResetRebootsWithoutNewFirmwareKeepingTheVersion)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    // The reset is answered first and then the link is closed; unlike an update, nothing was
    // written.
    ExpectReply(*io, 2, {0x03, 0x8B, 0x20}, {2, {0x03, 0xCB, 0x00}});
    EXPECT_TRUE(io->Closed(1000ms));
    auto back = Reconnect(module, 3000ms);
    ASSERT_TRUE(back);
    ExpectReply(*back, 2, {0x03, 0x47, 0x20}, {2, {0x03, 0x07, 0x00, 0x19, 0x00, 0x00, 0x0F}});
}

}  // namespace
