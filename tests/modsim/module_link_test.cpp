// The virtual module's link level and queries over a plain TCP socket:
// identify answers, line noise, heartbeats, the query command, the system
// entity's options and UEIBytes both ways.
#include "module_fixture.h"

namespace {

TEST(ModuleLink, IdentifyRequestsAreAnsweredOneForOneFromTheModuleAddress)
{
    // A fresh module is built for each address, including 0xFE at the top of the range.
    for (uint8_t address : {uint8_t(0x02), uint8_t(0x06), uint8_t(0xFE)}) {
        ztmod::ModuleConfig c = QuietConfig();
        c.identity.address = address;
        TcpModule module(c);
        auto io = module.Connect();
        ASSERT_TRUE(io);
        // All six identify requests go out in one write, so the module must split back-to-back
        // packets. Each answer is two bytes: the module's address and a zero length.
        Bytes six;
        for (int i = 0; i < 6; ++i)
            six.insert(six.end(), {0xAD, 0x00});
        ASSERT_TRUE(io->SendBytes(six));
        Bytes want;
        for (int i = 0; i < 6; ++i)
            want.insert(want.end(), {address, 0x00});
        EXPECT_EQ(io->ReadBytes(1000ms, want.size()), want) << "address " << int(address);
        // A seventh byte within 100 ms would mean some request was answered twice.
        EXPECT_TRUE(io->ReadBytes(100ms, 1).empty()) << "one answer per request";
    }
}

TEST(ModuleLink, ForceRouteIsObeyedSilently)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    // A force-route packet (AF, length 1, value 01) gets no reply. The identify that follows is
    // therefore the first thing read back, and it can only come after the force route was handled.
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x01}));
    ExpectReply(*io, 0xAD, {}, {0x02, {}});  // sequenced behind the force route
    bool on = false;
    module.With([&](ztmod::VirtualModule& vm) { on = vm.force_route(); });
    EXPECT_TRUE(on);
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x00}));
    ExpectReply(*io, 0xAD, {}, {0x02, {}});
    module.With([&](ztmod::VirtualModule& vm) { on = vm.force_route(); });
    EXPECT_FALSE(on);
}

TEST(ModuleLink, FramingErrorsAreSkippedAndTheNextPacketIsAnswered)
{
    // Each noise case is followed by a serial-number get that must still be answered, and
    // `framing_errors` must be above zero.
    struct Case {
        const char* what;
        Bytes noise;
    } cases[] = {
        {"a zero address byte", {0x00}},
        {"a length above 28", {0x02, 0x1D}},
        {"zeros and a bad length", {0x00, 0x00, 0x04, 0xFF}},
    };
    for (const Case& c : cases) {
        TcpModule module(QuietConfig());
        auto io = module.Connect();
        ASSERT_TRUE(io->SendBytes(c.noise));
        ExpectReply(*io, 0x02, {0x03, 0x49, 0x20}, {0x02, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}});
        uint64_t errors = 0;
        module.With([&](ztmod::VirtualModule& vm) { errors = vm.framing_errors(); });
        EXPECT_GT(errors, 0u) << c.what;
    }
}

TEST(ModuleLink, PacketsForOtherAddressesAreNotAnswered)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    // Address 4 is not this module's 2, so nothing comes within 200 ms. The echo that follows
    // shows the link still works.
    EXPECT_FALSE(io->Ask(0x04, {0x03, 0x49, 0x20}, 200ms).has_value());
    ExpectReply(*io, 0x02, {0x17, 0x01}, {0x02, {0x17, 0x01}});
}

TEST(ModuleLink, AnAnswerHeldBackForAHostThatLeftDoesNotDelayTheNextHost)
{
    ztmod::ModuleConfig c = QuietConfig();
    // This fault holds back the answer to the serial-number get.
    c.faults = {"stall:get:9@1=5000"};
    TcpModule module(c);
    {
        // The first host asks, sees no reply within 100 ms, and disconnects when `first` goes out
        // of scope.
        auto first = module.Connect();
        ASSERT_TRUE(first->Send(0x02, {0x03, 0x49, 0x20}));
        EXPECT_FALSE(first->Read(100ms).has_value());
    }
    // The pause gives the module time to see the first connection close before the second one
    // opens.
    std::this_thread::sleep_for(100ms);
    auto second = module.Connect();
    auto start = std::chrono::steady_clock::now();
    ExpectReply(*second, 0x02, {0x03, 0x49, 0x20}, {0x02, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}});
    // The second host must be answered within 1 s, far less than the 5000 held in the fault.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(ModuleLink, HeartbeatsAlternateAndTheirAnswersAreChecked)
{
    ztmod::ModuleConfig c = QuietConfig();
    c.behaviour.heartbeat_ms = 100;
    TcpModule module(c);
    auto io = module.Connect();
    // With `keep_heartbeats` set, heartbeat packets are expected from the `Read` calls below.
    io->keep_heartbeats = true;
    ASSERT_TRUE(io->SendBytes({0xAD, 0x00}));  // the module hears from the host first
    ASSERT_EQ(io->Read(500ms), (RawPacket{0x02, {}}));
    std::optional<RawPacket> first = io->Read(500ms);
    // Beats alternate between data 00 00 and 00 01. The test answers the 00 00 beat with 00 02;
    // that is counted as answered.
    ASSERT_EQ(first, (RawPacket{0x02, {0x00, 0x00}}));
    ASSERT_TRUE(io->Send(0x02, {0x00, 0x02}));  // answered
    ASSERT_EQ(io->Read(500ms), (RawPacket{0x02, {0x00, 0x01}}));
    // Not answered: counted as missed when the next beat is due.
    ASSERT_EQ(io->Read(500ms), (RawPacket{0x02, {0x00, 0x00}}));
    // This beat is 00 00, but 00 03 goes with the other beat, so it is not counted as answered
    // either. This leaves answered at 1 and at least two missed.
    ASSERT_TRUE(io->Send(0x02, {0x00, 0x03}));  // the answer to the other beat is no answer
    ASSERT_EQ(io->Read(500ms), (RawPacket{0x02, {0x00, 0x01}}));
    uint32_t answered = 0, missed = 0;
    module.With([&](ztmod::VirtualModule& vm) {
        answered = vm.heartbeats_answered();
        missed = vm.heartbeats_missed();
    });
    EXPECT_EQ(answered, 1u);
    EXPECT_GE(missed, 2u);  // more beats may have gone unanswered since
    EXPECT_NE(module.Log().find("heartbeat not answered"), std::string::npos);
}

TEST(ModuleLink, HeartbeatIntervalIsAnOptionOfTheSystemEntity)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    io->keep_heartbeats = true;
    // The interval reads 0 because `QuietConfig` turns heartbeats off. After the set, a first beat
    // of 00 00 must arrive within 500 ms.
    ExpectReply(*io, 0x02, {0x03, 0x43, 0x20}, {0x02, {0x03, 0x03, 0x00, 0x00}});
    ExpectReply(*io, 0x02, {0x03, 0x83, 0x20, 0x01}, {0x02, {0x03, 0xC3, 0x00}});  // 100 ms
    EXPECT_EQ(io->Read(500ms), (RawPacket{0x02, {0x00, 0x00}}));
}

// One module, one request, one reply.
struct QueryCase {
    const char* what;
    Bytes request;
    Bytes reply;
};

// Each test gets a new module with a known unique identifier and name; its address stays 2.
class ModuleQueries : public ::testing::Test {
protected:
    static ztmod::ModuleConfig Config()
    {
        ztmod::ModuleConfig c = QuietConfig();
        c.identity.unique_id = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        c.identity.name = "bench 3";
        return c;
    }
    TcpModule module_{Config()};
};

TEST_F(ModuleQueries, EachRequestGetsItsReply)
{
    // Across the table, a reply repeats the class byte, flips bit 0x40 of the option byte (0x49
    // gives 0x09, 0x84 gives 0xC4) and puts 0x00 after it on success. Failures set the top bit of
    // that byte and add one error byte. The unique-identifier index picks one of `Config()`'s four
    // words, sent big-endian, and index 4 is past the end.
    const QueryCase cases[] = {
        {"serial number", {0x03, 0x49, 0x20}, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}},
        {"model query of a shared link", {0x03, 0x48, 0x20}, {0x03, 0x08, 0x00, 13}},
        {"version 1.9.15, legacy layout", {0x03, 0x47, 0x20}, {0x03, 0x07, 0x00, 0x19, 0x00, 0x00, 0x0F}},
        {"module address", {0x03, 0x41, 0x20}, {0x03, 0x01, 0x00, 0x02}},
        {"router address of a lone module", {0x03, 0x42, 0x20}, {0x03, 0x02, 0x00, 0x02}},
        {"build as a system option", {0x03, 0x6B, 0x20}, {0x03, 0x2B, 0x00, 0x00, 0x00, 0x04, 0xA3}},
        {"protocol features", {0x03, 0x6D, 0x20}, {0x03, 0x2D, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {"unique identifier 0", {0x03, 0x67, 0x20, 0x00}, {0x03, 0x27, 0x00, 0x11, 0x11, 0x11, 0x11}},
        {"unique identifier 3", {0x03, 0x67, 0x20, 0x03}, {0x03, 0x27, 0x00, 0x44, 0x44, 0x44, 0x44}},
        {"unique identifier 4 does not exist", {0x03, 0x67, 0x20, 0x04}, {0x03, 0x27, 0x80, 26}},
        {"unknown option", {0x03, 0x72, 0x20}, {0x03, 0x32, 0x80, 29}},
        {"second system entity", {0x03, 0x49, 0x21}, {0x03, 0x09, 0x81, 26}},
        {"route to me", {0x03, 0x94, 0x20, 0x01}, {0x03, 0xD4, 0x00}},
        {"set of a read-only option", {0x03, 0x89, 0x20, 0, 0, 0, 1}, {0x03, 0xC9, 0x80, 29}},
        {"get of a set-only option", {0x03, 0x54, 0x20}, {0x03, 0x14, 0x80, 29}},
        {"8-bit set without its value", {0x03, 0x84, 0x20}, {0x03, 0xC4, 0x80, 14}},
        {"LED set", {0x03, 0x84, 0x20, 0x07}, {0x03, 0xC4, 0x00}},
        {"power limit set, 32-bit", {0x03, 0xA2, 0x20, 0, 0, 0x0F, 0xA0}, {0x03, 0xE2, 0x00}},
        {"save (an action)", {0x03, 0x8A, 0x20}, {0x03, 0xCA, 0x00}},
        {"build query", {0x49, 0xFF}, {0x49, 0xFF, 0x00, 0x00, 0x04, 0xA3}},
        {"UEIBytes firmware supported", {0x49, 0x01, 0x5F, 0x0A, 0x00, 0x80}, {0x49, 0x01, 0x5F, 0x0A, 0x00, 0}},
        {"firmware option cannot be read", {0x49, 0x01, 0x5F, 0x0A, 0x00, 0x40}, {0x49, 0x01, 0x5F, 0x0A, 0x00, 29}},
        {"serial number can be read", {0x49, 0x01, 0x03, 0x09, 0x00, 0x40}, {0x49, 0x01, 0x03, 0x09, 0x00, 0}},
        {"serial number cannot be set", {0x49, 0x01, 0x03, 0x09, 0x00, 0x80}, {0x49, 0x01, 0x03, 0x09, 0x00, 29}},
        {"unknown entity class", {0x49, 0x01, 0x30, 0x01, 0x00, 0x40}, {0x49, 0x01, 0x30, 0x01, 0x00, 28}},
        {"one system entity", {0x49, 0x04, 0x03}, {0x49, 0x04, 0x03, 1}},
        {"no entity of class 0x30", {0x49, 0x04, 0x30}, {0x49, 0x04, 0x30, 0}},
        {"echo", {0x17, 0x01, 0x02, 0xFE}, {0x17, 0x01, 0x02, 0xFE}},
        {"UEI of an unknown entity class", {0x30, 0x41, 0x20}, {0x30, 0x01, 0x80, 28}},
        {"I2C write with nobody on the bus", {0x08, 0x00, 0x06, 0x02, 0x03, 0x00, 0x00}, {0x08, 0x00, 0x06, 0x00, 0x86}},
        {"I2C read of 24 bytes", {0x08, 0x00, 0x07, 24, 0x03}, {0x08, 0x00, 0x07, 0x00, 0x80 | 14}},
    };
    // One connection serves every case in order, so a case that leaves the link broken also fails
    // the cases after it.
    auto io = module_.Connect();
    for (const QueryCase& c : cases) {
        // `SCOPED_TRACE` puts the case's description into any failure raised inside `ExpectReply`.
        SCOPED_TRACE(c.what);
        ExpectReply(*io, 0x02, c.request, {0x02, c.reply});
    }
}

TEST_F(ModuleQueries, SetsAreReadBack)
{
    auto io = module_.Connect();
    // The LED is set to 5 but reads back as 1.
    ExpectReply(*io, 0x02, {0x03, 0x84, 0x20, 0x05}, {0x02, {0x03, 0xC4, 0x00}});
    ExpectReply(*io, 0x02, {0x03, 0x44, 0x20}, {0x02, {0x03, 0x04, 0x00, 0x01}});  // any non-zero is on
    ExpectReply(*io, 0x02, {0x03, 0x82, 0x20, 0x0A}, {0x02, {0x03, 0xC2, 0x00}});
    ExpectReply(*io, 0x02, {0x03, 0x42, 0x20}, {0x02, {0x03, 0x02, 0x00, 0x0A}});
    // A 32-bit set of 00 01 02 03 reads back byte for byte through its get option 0x62.
    ExpectReply(*io, 0x02, {0x03, 0xA2, 0x20, 0x00, 0x01, 0x02, 0x03}, {0x02, {0x03, 0xE2, 0x00}});
    ExpectReply(*io, 0x02, {0x03, 0x62, 0x20}, {0x02, {0x03, 0x22, 0x00, 0x00, 0x01, 0x02, 0x03}});
}

// ---- UEIBytes ----

std::vector<Bytes> BytesSeries(uint8_t cmd, uint8_t option_byte, const Bytes& value)
{
    // Builds the same series `SendUEIData` sends, but returns the packets so a test can send or
    // drop them one by one. Thirty bytes give 24 bytes with trailer 0x80, then 6 bytes with
    // trailer 0x01.
    std::vector<Bytes> packets;
    size_t sent = 0;
    uint8_t counter = 0;
    do {
        size_t n = std::min<size_t>(24, value.size() - sent);
        bool more = sent + n < value.size();
        Bytes p{cmd, option_byte, 0x20};
        p.insert(p.end(), value.begin() + long(sent), value.begin() + long(sent + n));
        p.push_back(uint8_t((more ? 0x80 : 0) | (counter++ & 0x7F)));
        packets.push_back(p);
        sent += n;
    } while (sent < value.size());
    return packets;
}

TEST(ModuleUEIBytes, NameIsReadAsANumberedSeries)
{
    struct Case {
        std::string name;
        std::vector<Bytes> want;
    } cases[] = {
        {"", {{0x03, 0x20, 0x00, 0x00}}},
        {"bench 3", {Cat(Cat({0x03, 0x20, 0x00}, Bytes{'b', 'e', 'n', 'c', 'h', ' ', '3'}), {0x00})}},
        {std::string(30, 'x'),
         {Cat(Cat({0x03, 0x20, 0x00}, Bytes(24, 'x')), {0x80}), Cat(Cat({0x03, 0x20, 0x00}, Bytes(6, 'x')), {0x01})}},
    };
    for (const Case& c : cases) {
        ztmod::ModuleConfig config = QuietConfig();
        config.identity.name = c.name;
        TcpModule module(config);
        auto io = module.Connect();
        ASSERT_TRUE(io->Send(0x02, {0x03, 0x60, 0x20}));
        for (const Bytes& w : c.want)
            EXPECT_EQ(io->Read(1000ms), (RawPacket{0x02, w})) << "name '" << c.name << "'";
        EXPECT_FALSE(io->Read(100ms).has_value());
    }
}

TEST(ModuleUEIBytes, NameSetIsAcknowledgedOnceAfterTheLastPacket)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    // Thirty bytes need two packets. The capital first letter shows the stored name starts with
    // the first packet's data.
    std::string name(30, 'n');
    name[0] = 'A';
    std::vector<Bytes> series = BytesSeries(0x03, 0xA0, Bytes(name.begin(), name.end()));
    ASSERT_EQ(series.size(), 2u);
    ASSERT_TRUE(io->Send(0x02, series[0]));
    // The module stays silent until the final packet, whose trailer has the top bit clear.
    EXPECT_FALSE(io->Read(150ms).has_value()) << "no answer before the last packet";
    ExpectReply(*io, 0x02, series[1], {0x02, {0x03, 0xE0, 0x00}});
    ASSERT_TRUE(io->Send(0x02, {0x03, 0x60, 0x20}));
    Bytes got;
    for (int i = 0; i < 2; ++i) {
        std::optional<RawPacket> p = io->Read(1000ms);
        ASSERT_TRUE(p.has_value());
        // Each packet's data is taken without its three header bytes and its trailer.
        got.insert(got.end(), p->data.begin() + 3, p->data.end() - 1);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), name);
}

TEST(ModuleUEIBytes, BrokenOrOversizedSeriesGetAnErrorAcknowledgement)
{
    struct Case {
        const char* what;
        std::vector<Bytes> packets;
        Bytes ack;
    } cases[] = {
        {"a packet left out", {BytesSeries(0x03, 0xA0, Bytes(50, 'q'))[0], BytesSeries(0x03, 0xA0, Bytes(50, 'q'))[2]},
         {0x03, 0xE0, 0x80, 24}},
        {"a name of 33 bytes", BytesSeries(0x03, 0xA0, Bytes(33, 'q')), {0x03, 0xE0, 0x80, 14}},
        {"a power configuration that is not whole words", BytesSeries(0x03, 0x9F, Bytes(6, 1)),
         {0x03, 0xDF, 0x80, 14}},
    };
    for (const Case& c : cases) {
        TcpModule module(QuietConfig());
        auto io = module.Connect();
        // Every packet of the case goes out before anything is read, so exactly one error
        // acknowledgement must come back.
        for (const Bytes& p : c.packets)
            ASSERT_TRUE(io->Send(0x02, p));
        EXPECT_EQ(io->Read(1000ms), (RawPacket{0x02, c.ack})) << c.what;
        EXPECT_FALSE(io->Read(100ms).has_value()) << c.what;
        // The name is unchanged.
        ASSERT_TRUE(io->Send(0x02, {0x03, 0x60, 0x20}));
        std::optional<RawPacket> p = io->Read(1000ms);
        ASSERT_TRUE(p.has_value());
        // The name stays "virtual module", the value it had before the failed series.
        EXPECT_EQ(std::string(p->data.begin() + 3, p->data.end() - 1), "virtual module") << c.what;
    }
}

TEST(ModuleUEIBytes, PowerConfigurationWordsRoundTrip)
{
    TcpModule module(QuietConfig());
    auto io = module.Connect();
    // Forty bytes make a two-packet series: 24 bytes, then 16.
    Bytes words = Pattern(40, 3);
    std::vector<Bytes> series = BytesSeries(0x03, 0x9F, words);
    for (size_t i = 0; i + 1 < series.size(); ++i)
        ASSERT_TRUE(io->Send(0x02, series[i]));
    // Only the last packet of the series is answered.
    ExpectReply(*io, 0x02, series.back(), {0x02, {0x03, 0xDF, 0x00}});
    ASSERT_TRUE(io->Send(0x02, {0x03, 0x5F, 0x20}));
    Bytes got;
    // Reading stops at the first packet whose trailer has the top bit clear, so the test does not
    // depend on knowing the packet count.
    for (;;) {
        std::optional<RawPacket> p = io->Read(1000ms);
        ASSERT_TRUE(p.has_value());
        got.insert(got.end(), p->data.begin() + 3, p->data.end() - 1);
        if (!(p->data.back() & 0x80))
            break;
    }
    EXPECT_EQ(got, words);
}

}  // namespace
