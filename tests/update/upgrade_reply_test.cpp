// Decoding of the loader's replies to upgrade requests: each verdict and
// field for well-formed, short and foreign replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "UpgradeReply.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Narrows the vector's size to the uint8_t length the decoders take; every reply in this file is
// well under 256 bytes, so nothing is cut off.
uint8_t Count(const Bytes& b)
{
    return static_cast<uint8_t>(b.size());
}

// One reply to a prepare request, with the verdict it must give; block_size is compared only when
// that verdict is kAccepted.
struct PrepareCase {
    const char* name;
    Bytes reply;
    UpgradePrepare verdict;
    uint16_t block_size;  // when accepted
};

class PrepareReply : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareReply, GivesTheVerdictAndTheBlockSize)
{
    const PrepareCase& c = GetParam();
    // 0xBEEF is a sentinel: the expectation below requires it unchanged for every verdict other
    // than kAccepted, so the decoder must write the block size only on acceptance.
    uint16_t block_size = 0xBEEF;
    EXPECT_EQ(UpgradeReply_Prepare(c.reply.data(), Count(c.reply), &block_size), c.verdict);
    EXPECT_EQ(block_size, c.verdict == UpgradePrepare::kAccepted ? c.block_size : 0xBEEF);
}

// Bytes 3 and 4 are read high byte first: 0x04, 0x00 gives 0x0400 = 1024, and 0x00, 0x01 gives 1
// with the extra 0x99 ignored. A nonzero status at byte 2 refuses, a zero block size has its own
// verdict, and a four-byte reply, another second byte, another first byte or no bytes all refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareReply,
    ::testing::Values(PrepareCase{"Accepted", {0x5F, 0x07, 0x00, 0x04, 0x00}, UpgradePrepare::kAccepted, 1024},
                      PrepareCase{"AcceptedWithMore", {0x5F, 0x07, 0x00, 0x00, 0x01, 0x99}, UpgradePrepare::kAccepted, 1},
                      PrepareCase{"RefusedStatus", {0x5F, 0x07, 0x01, 0x04, 0x00}, UpgradePrepare::kRefused, 0},
                      PrepareCase{"ZeroBlockSize", {0x5F, 0x07, 0x00, 0x00, 0x00}, UpgradePrepare::kZeroBlockSize, 0},
                      PrepareCase{"NoBlockSize", {0x5F, 0x07, 0x00, 0x04}, UpgradePrepare::kRefused, 0},
                      PrepareCase{"OtherCode", {0x5F, 0x01, 0x00, 0x04, 0x00}, UpgradePrepare::kRefused, 0},
                      PrepareCase{"OtherCommand", {0x03, 0x07, 0x00, 0x04, 0x00}, UpgradePrepare::kRefused, 0},
                      PrepareCase{"Empty", {}, UpgradePrepare::kRefused, 0}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

// A reply to a sum request, the host's own sum, and the verdict, status and module sum the decoder
// must report.
struct SumCase {
    const char* name;
    Bytes reply;
    uint32_t local_sum;
    bool good;
    uint8_t status;
    uint32_t module_sum;
};

class SumReply : public ::testing::TestWithParam<SumCase> {};

TEST_P(SumReply, ComparesTheModulesSumAndGivesBothForTheLog)
{
    const SumCase& c = GetParam();
    // Sentinels that no case expects back: short replies must still overwrite both outputs, with
    // status 0xFF when the status byte is missing and a module sum of 0 when the sum is.
    uint8_t status = 0x11;
    uint32_t module_sum = 0x22;
    EXPECT_EQ(UpgradeReply_SumGood(c.reply.data(), Count(c.reply), c.local_sum, &status, &module_sum), c.good);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(module_sum, c.module_sum);
}

// The module's sum is bytes 3 to 6, high byte first: 00 01 02 03 gives 0x010203, which matches,
// while a last byte of 04 gives 0x010204, which does not. A status of 2 fails even with equal
// sums, and 0xFFFFFFFF must decode intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, SumReply,
    ::testing::Values(SumCase{"Equal", {0x5F, 0x07, 0x00, 0x00, 0x01, 0x02, 0x03}, 0x010203, true, 0, 0x010203},
                      SumCase{"OneOff", {0x5F, 0x07, 0x00, 0x00, 0x01, 0x02, 0x04}, 0x010203, false, 0, 0x010204},
                      SumCase{"BadStatus", {0x5F, 0x07, 0x02, 0x00, 0x01, 0x02, 0x03}, 0x010203, false, 2, 0x010203},
                      SumCase{"NoSum", {0x5F, 0x07, 0x00, 0x00}, 0, false, 0, 0},
                      SumCase{"NoStatus", {0x5F, 0x07}, 0, false, 0xFF, 0},
                      SumCase{"HighBytesCount", {0x5F, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, true, 0,
                              0xFFFFFFFFu}),
    [](const ::testing::TestParamInfo<SumCase>& info) { return std::string(info.param.name); });

// Which packet answers which request: the three status replies share their
// code and differ in length.
struct ShapeCase {
    const char* name;
    uint8_t request;
    Bytes reply;
    // Whether the reply is taken as the answer to the request.
    bool fits;
};

class ReplyShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ReplyShape, TakesOnlyTheReplyOfTheRequestSent)
{
    const ShapeCase& c = GetParam();
    // ShapeFor turns the request code into the shape expected of its answer, and Fits checks the
    // reply's bytes against that shape.
    EXPECT_EQ(UpgradeReply_Fits(c.reply.data(), Count(c.reply), UpgradeReply_ShapeFor(c.request)), c.fits);
}

// All three start 0x5F 0x07 with status 0 and differ only in length: five bytes for prepare
// (status and a 16-bit block size), seven for sum (status and a 32-bit sum), three for write
// (status alone).
const Bytes kPrepareStatus = {0x5F, 0x07, 0x00, 0x04, 0x00};
const Bytes kSumStatus = {0x5F, 0x07, 0x00, 0x00, 0x00, 0x10, 0x00};
const Bytes kWriteStatus = {0x5F, 0x07, 0x00};

// Data answers with code 0x01 and a count byte, never a status; an init reply of seven bytes fits
// but one of five does not; load takes a two-byte reply; reboot awaits no reply, so even a 0x5F
// packet fails; a first byte other than 0x5F or an empty reply never fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyShape,
    ::testing::Values(ShapeCase{"PrepareTakesItsStatus", val_UPGRADE_PREPARE, kPrepareStatus, true},
                      ShapeCase{"PrepareRefusesASumStatus", val_UPGRADE_PREPARE, kSumStatus, false},
                      ShapeCase{"PrepareRefusesAWriteStatus", val_UPGRADE_PREPARE, kWriteStatus, false},
                      ShapeCase{"SumTakesItsStatus", val_UPGRADE_SUM, kSumStatus, true},
                      ShapeCase{"SumRefusesAWriteStatus", val_UPGRADE_SUM, kWriteStatus, false},
                      ShapeCase{"SumRefusesAPrepareStatus", val_UPGRADE_SUM, kPrepareStatus, false},
                      ShapeCase{"WriteTakesItsStatus", val_UPGRADE_WRITE, kWriteStatus, true},
                      ShapeCase{"WriteRefusesASumStatus", val_UPGRADE_WRITE, kSumStatus, false},
                      ShapeCase{"DataTakesItsCount", val_UPGRADE_DATA, {0x5F, 0x01, 26}, true},
                      ShapeCase{"DataRefusesAStatus", val_UPGRADE_DATA, kWriteStatus, false},
                      ShapeCase{"InitTakesALongerReply", val_UPGRADE_INIT, {0x5F, 0x00, 1, 2, 3, 4, 5}, true},
                      ShapeCase{"InitRefusesAShortOne", val_UPGRADE_INIT, {0x5F, 0x00, 1, 2, 3}, false},
                      ShapeCase{"LoadTakesAnyLength", val_UPGRADE_LOAD, {0x5F, 0x02}, true},
                      ShapeCase{"OtherCommand", val_UPGRADE_WRITE, {0x49, 0x07, 0x00}, false},
                      ShapeCase{"RebootAwaitsNothing", val_UPGRADE_REBOOT, {0x5F, 0x06}, false},
                      ShapeCase{"Empty", val_UPGRADE_SUM, {}, false}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(UpgradeReplies, PlainRepliesAreThoseOfInitDataLoadAndStatus)
{
    // The bound is < 0xFF because a uint8_t counter compared with <= 0xFF would wrap and never
    // end, so code 0xFF itself is not tried here.
    for (uint8_t code = 0; code < 0xFF; ++code) {
        const Bytes reply = {0x5F, code, 0x00};
        const bool plain = code == 0x00 || code == 0x01 || code == 0x02 || code == 0x07;
        EXPECT_EQ(UpgradeReply_IsPlainReply(reply.data(), Count(reply)), plain) << int(code);
    }
    const Bytes ack = {0x5F, 0xCA, 0x00};  // a UEIBytes acknowledgement
    EXPECT_FALSE(UpgradeReply_IsPlainReply(ack.data(), Count(ack)));
    const Bytes other = {0x49, 0x07, 0x00};
    EXPECT_FALSE(UpgradeReply_IsPlainReply(other.data(), Count(other)));
    // A length of 1 hides the code byte, and a null pointer with length 0 must give false.
    EXPECT_FALSE(UpgradeReply_IsPlainReply(other.data(), 1));
    EXPECT_FALSE(UpgradeReply_IsPlainReply(nullptr, 0));
}

TEST(UpgradeReplies, InitDataAndWrite)
{
    // LoadBase reads bytes 2 to 5 high byte first: 10 00 20 01 gives 0x10002001; at length 5 the
    // last byte is missing and the call fails.
    const Bytes init = {0x5F, 0x00, 0x10, 0x00, 0x20, 0x01};
    uint32_t base = 0;
    EXPECT_TRUE(UpgradeReply_LoadBase(init.data(), Count(init), &base));
    EXPECT_EQ(base, 0x10002001u);
    EXPECT_FALSE(UpgradeReply_LoadBase(init.data(), 5, &base));  // one byte short

    const Bytes data = {0x5F, 0x01, 26};
    uint8_t accepted = 0;
    // The count is byte 2 of a code 0x01 reply; two bytes lack it, and the init reply has code
    // 0x00, so both are refused.
    EXPECT_TRUE(UpgradeReply_Accepted(data.data(), Count(data), &accepted));
    EXPECT_EQ(accepted, 26);
    EXPECT_FALSE(UpgradeReply_Accepted(data.data(), 2, &accepted));
    EXPECT_FALSE(UpgradeReply_Accepted(init.data(), Count(init), &accepted));

    const Bytes written = {0x5F, 0x07, 0x00};
    const Bytes refused = {0x5F, 0x07, 0x05};
    // Written needs 0x5F 0x07 with status 0 at byte 2; status 5, a reply cut to two bytes, or no
    // bytes at all fail.
    EXPECT_TRUE(UpgradeReply_Written(written.data(), Count(written)));
    EXPECT_FALSE(UpgradeReply_Written(refused.data(), Count(refused)));
    EXPECT_FALSE(UpgradeReply_Written(written.data(), 2));
    EXPECT_FALSE(UpgradeReply_Written(nullptr, 0));
}

}  // namespace
