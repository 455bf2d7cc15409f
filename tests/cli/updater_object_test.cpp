// The Updater object and the helper that opens the store for an operation.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "Updater.h"
#include "cli_capture.h"
#include "platform_scratch.h"

namespace {

TEST(UpdaterObject, KeepsItsCopiesAndStartsWithDefaults)
{
    CapturedDisplay capture;
    std::string url = "http://127.0.0.1:9/cgi/u";
    std::string path = "/tmp/somewhere/updater";
    Updater updater(url.c_str(), path.c_str(), capture.display());
    // Changing the caller's strings after construction checks that the object keeps its own copies
    // of the URL and store path, not pointers into them.
    url.assign("changed");
    path.assign("changed");
    EXPECT_EQ(updater.ServerUrl(), "http://127.0.0.1:9/cgi/u");
    EXPECT_EQ(updater.StorePath(), "/tmp/somewhere/updater");
    EXPECT_EQ(&updater.Display(), &capture.display());
    // A new object starts with no chip type and with UEI byte loading off.
    EXPECT_EQ(updater.ChipType(), CHIP_TYPE_NONE);
    EXPECT_FALSE(updater.UEIBytesLoad());

    // Setting the flag both ways checks that the getter reports the last value set.
    updater.Set_UEIBytes_Load(true);
    EXPECT_TRUE(updater.UEIBytesLoad());
    updater.Set_UEIBytes_Load(false);
    EXPECT_FALSE(updater.UEIBytesLoad());
}

TEST(UpdaterObject, NullTextsReadAsEmpty)
{
    CapturedDisplay capture;
    Updater updater(nullptr, nullptr, capture.display());
    // Null URL and path pointers give empty strings instead of a failed construction.
    EXPECT_EQ(updater.ServerUrl(), "");
    EXPECT_EQ(updater.StorePath(), "");
}

TEST(CreateUpdaterStore, OpensAStoreDirectory)
{
    ScratchDir scratch;
    CapturedDisplay capture;
    std::string root = scratch / "updater";
    auto store = _createUpdaterStore(capture.display(), root, "Download_Firmware");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->BasePath(), root);
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // On success the root directory exists, BasePath returns it unchanged, and nothing goes to the
    // error stream.
    EXPECT_EQ(capture.Err(), "");
}

TEST(CreateUpdaterStore, APlainFileIsReportedWithTheCallersName)
{
    ScratchDir scratch;
    std::string file = scratch.write("updater", "a file, not a directory");
    // Each caller name must appear verbatim in the error prefix, so a failure can be traced to the
    // operation that opened the store.
    for (const char* caller : {"Update_Firmware", "Download_Firmware", "Get_BuildListLocal", "load_bird",
                               "_get_fingerprint_imx"}) {
        CapturedDisplay capture;
        auto store = _createUpdaterStore(capture.display(), file, caller);
        EXPECT_EQ(store, nullptr);
        std::string err = capture.Err();
        std::string prefix = std::string("Failed to Create UpdaterStore in: ") + caller + " - Exception: ";
        EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
        EXPECT_GT(err.size(), prefix.size() + 1) << "the exception text follows";
        EXPECT_EQ(err.back(), '\n');
        // The first newline being the last character means the message is one line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
        EXPECT_EQ(capture.Out(), "");
    }
    // The file is left as it was.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 23 is the length of the text written, so the failed calls neither truncated nor rewrote the
    // file.
    EXPECT_EQ(st.st_size, 23);
}

} // namespace
