// USB links against modules on the virtual USB bus, played in the test as
// raw bytes: creation with its handshake, sharing, a module that never
// answers, pooled writes as USB transfers, and an unplugged module.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "aLink.h"
#include "usb_test_bus.h"

namespace {

using usbtest::BusTest;
using usbtest::moduleConfig;
using namespace std::chrono_literals;
typedef std::vector<uint8_t> Bytes;

// A module at address 0x04: answers identify requests (when it answers at
// all) and records every packet the host sends, reassembled from the OUT
// transfers.
class Module : public ztsim::UsbDeviceModel {
public:
    // With answers false the module records packets but never replies, which makes the link
    // handshake fail.
    explicit Module(bool answers) : mAnswers(answers) {}
    void onOut(const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.insert(mPending.end(), data, data + length);
        // Byte 1 of each packet is its payload length, so a packet is 2 + that many bytes; e.g.
        // {0xAF, 0x01, 0x01} needs three. Whole packets are cut from the front as soon as they
        // have arrived, and a partial one stays in mPending until later OUT transfers complete it.
        while (mPending.size() >= 2 && mPending.size() >= size_t(2 + mPending[1])) {
            Bytes packet(mPending.begin(), mPending.begin() + 2 + mPending[1]);
            mPending.erase(mPending.begin(), mPending.begin() + 2 + mPending[1]);
            // Only the exact two-byte identify request is answered; every packet, answered or not,
            // is then recorded.
            if (mAnswers && packet == Bytes{0xAD, 0x00})
                send({0x04, 0x00});
            mPackets.push_back(packet);
        }
    }
    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy taken under the lock, so tests can inspect it while onOut keeps appending
        // from the bus thread.
        return mPackets;
    }

private:
    std::mutex mMutex;
    bool mAnswers;
    Bytes mPending;
    std::vector<Bytes> mPackets;
};

class LinkUsb : public BusTest {
protected:
    std::shared_ptr<Module> PlugModule(const char* serial, bool answers, int* id = nullptr)
    {
        auto module = std::make_shared<Module>(answers);
        // The id returned by plug is what bus stats, openHandles and unplug take.
        int plugged = bus->plug(moduleConfig(serial), module);
        if (id)
            *id = plugged;
        return module;
    }
};

TEST_F(LinkUsb, CreationSynchronisesAndIsShared)
{
    auto module = PlugModule("40F5849A", true);
    aLinkRef link = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(link, 0);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_RUNNING);
    // Replies to the identify requests are consumed during creation, so none are left queued for
    // the caller.
    EXPECT_EQ(aLink_GetPacket(link), nullptr) << "the other answers to the requests are discarded";
    // Force route 1 at the start, the handshake, and force route 1 again.
    const Bytes route = {0xAF, 0x01, 0x01};
    // Creation may return before the module has recorded the closing route packet, so the test
    // waits for it.
    ASSERT_TRUE(eventually([&] { return module->Packets().size() >= 3 && module->Packets().back() == route; }));
    std::vector<Bytes> sent = module->Packets();
    EXPECT_EQ(sent.front(), route);
    // Every packet between the first and last route packets must be an identify request; how many
    // there are is not fixed.
    for (size_t i = 1; i + 1 < sent.size(); i++)
        EXPECT_EQ(sent[i], (Bytes{0xAD, 0x00}));

    // A second create for the same serial gives the same ref; the link keeps running until the
    // last holder destroys it, and only then is route 0 sent.
    aLinkRef second = aLink_CreateUSB(0x40F5849A);
    EXPECT_EQ(second, link);
    const aLinkRef saved = link;
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(saved), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(saved), aLINK_STATUS_NO_STREAM);
    EXPECT_EQ(module->Packets().back(), (Bytes{0xAF, 0x01, 0x00}));
}

TEST_F(LinkUsb, ModuleThatNeverAnswersTheHandshakeIsNotLinked)
{
    int id = 0;
    auto module = PlugModule("0000BEEF", false, &id);
    // The serial is compared as a number, so 0xBEEF matches the module plugged as "0000BEEF"; a
    // failed handshake gives ref 0.
    EXPECT_EQ(aLink_CreateUSB(0xBEEF), 0);
    // Nothing is left holding the device.
    EXPECT_TRUE(eventually([&] { return bus->openHandles(id) == 0; }));
}

TEST_F(LinkUsb, PooledPacketsLeaveInFewTransfers)
{
    int id = 0;
    auto module = PlugModule("00001234", true, &id);
    aLinkRef link = aLink_CreateUSB(0x1234);
    ASSERT_NE(link, 0);
    ASSERT_TRUE(eventually([&] { return module->Packets().size() >= 3; }));
    // Counts are taken after the handshake so that only the pooled writes are measured.
    const size_t before = bus->stats(id).outTransfers.size();
    const size_t packetsBefore = module->Packets().size();
    ASSERT_EQ(aLink_EnablePooledPackets(link, 1), aErrNone);
    uint8_t data[aPACKET_MAX_DATA] = {0x49};
    aPacket* packet = aPacket_CreateWithData(0x04, sizeof(data), data);
    // The same full packet goes out 200 times; with pooling they must leave in fewer than 200 OUT
    // transfers, none longer than aLINK_POOL_SIZE bytes.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(aLink_PutPacket(link, packet), aErrNone);
    aPacket_Destroy(&packet);
    ASSERT_TRUE(eventually([&] { return module->Packets().size() >= packetsBefore + 200; }));
    const std::vector<size_t> transfers = bus->stats(id).outTransfers;
    EXPECT_LT(transfers.size() - before, 200u);
    for (size_t i = before; i < transfers.size(); i++)
        EXPECT_LE(transfers[i], size_t(aLINK_POOL_SIZE));
    aLink_Destroy(&link);
}

TEST_F(LinkUsb, UnpluggedModuleShowsAsStreamError)
{
    int id = 0;
    auto module = PlugModule("0000ABCD", true, &id);
    aLinkRef link = aLink_CreateUSB(0xABCD);
    ASSERT_NE(link, 0);
    ASSERT_TRUE(bus->unplug(id));
    EXPECT_TRUE(eventually([&] { return aLink_GetStatus(link) == aLINK_STATUS_STREAM_ERROR; }));
    const auto start = std::chrono::steady_clock::now();
    // Once the stream has failed, a wait with a 5000 ms timeout must give up within one second,
    // and destroying the link must not take three.
    EXPECT_EQ(aLink_AwaitFirst(link, [](const aPacket*, void*) { return true; }, nullptr, 5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3000ms);
}

}  // namespace
