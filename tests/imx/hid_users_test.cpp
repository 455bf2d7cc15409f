// hidapi is one library for the whole process: a HID loader that goes away
// must not shut it down under the other code that uses it. hid_exit is
// counted here (this program's definition takes the place of the library's
// for every caller in it) and handed on to the library's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <hidapi/hidapi.h>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"

namespace {
int gExits = 0;
}  // namespace

extern "C" int hid_exit(void)
{
    ++gExits;
    using Exit = int (*)(void);
    Exit library = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "hid_exit"));
    return library ? library() : 0;
}

namespace {

TEST(HidUsers, ALoaderGoingAwayLeavesHidapiToTheOthers)
{
    // No boot ROM on any bus here: each init fails at the open, after it
    // has started hidapi.
    auto* first = new HID_SDPLoader(IMX1050::VID, IMX1050::PID);
    EXPECT_FALSE(first->init());
    {
        HID_SDPLoader second(IMX1050::VID, IMX1050::PID);
        EXPECT_FALSE(second.init());
    }
    EXPECT_EQ(gExits, 0) << "hidapi shut down while the first loader still uses it";

    // Other code of the process goes on using hidapi after both are gone.
    delete first;
    EXPECT_EQ(gExits, 0) << "hidapi shut down under the process's other users";
    ASSERT_EQ(hid_init(), 0);
    hid_free_enumeration(hid_enumerate(IMX1050::VID, IMX1050::PID));
}

}  // namespace
