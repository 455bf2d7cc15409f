// Installation and packaging: the udev rule matches the ids the code uses,
// the man page, the completion and the README use exactly the options the
// program's usage lists, the program, the library, the packages and the man
// page carry one version, the installed tree serves a program built against
// it with pkg-config, and the Debian package runs from a scratch root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli_process.h"
#include "aVersion.h"
#include "discover.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = ZT_SOURCE_DIR;
const std::string kBuild = fs::path(ZT_BIN_DIR).parent_path().string();

std::string ScratchDir(const std::string& tag)
{
    fs::path dir = fs::temp_directory_path() / ("zt-pkg-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

ProcessResult Shell(const std::string& command, int timeout_ms = 120000)
{
    return RunProgram("/bin/sh", {"-c", command}, {}, timeout_ms);
}

// The option words a usage or man page text documents: "-X", "--help", "-OVERRIDE".
std::set<std::string> UsageOptions(const std::string& usage)
{
    std::set<std::string> options;
    std::istringstream lines(usage);
    std::string line;
    static const std::regex entry(R"(^\s+(-[A-Za-z]+|--help)\b( or -[A-Za-z])?)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, entry)) {
            options.insert(m[1]);
            if (m[2].matched)
                options.insert(m[2].str().substr(4));
        }
    }
    if (usage.find(" or --help") != std::string::npos)
        options.insert("--help");
    return options;
}

std::set<std::string> ManPageOptions(const std::string& page)
{
    std::set<std::string> options;
    std::istringstream lines(page);
    std::string line;
    bool item = false;
    static const std::regex word(R"(\\-(\\-)?([A-Za-z]+))");
    while (std::getline(lines, line)) {
        if (line == ".TP") {
            item = true;
            continue;
        }
        if (item && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0 || line.rfind(".BR ", 0) == 0) &&
            line.find("Updater") == std::string::npos) {
            // ".BR \-H ", " \-h ", " \-\-help": every option word on the line
            // (only the first word of a ".BI" item: the rest is its argument)
            bool first_only = line.rfind(".BI ", 0) == 0;
            for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it) {
                options.insert(((*it)[1].matched ? "--" : "-") + (*it)[2].str());
                if (first_only)
                    break;
            }
        }
        item = false;
    }
    return options;
}

TEST(Packaging, UdevRuleGrantsTheIdsTheCodeMatches)
{
    std::string rules = ReadWholeFile(kSource + "/dist/60-zentrel.rules");
    ASSERT_FALSE(rules.empty());
    char vendor[8];
    snprintf(vendor, sizeof vendor, "%04x", aMODULE_VENDOR_ID);
    EXPECT_NE(rules.find("ATTR{idVendor}==\"" + std::string(vendor) + "\", ATTR{idProduct}==\"[0-7]*\""),
              std::string::npos)
        << "the module rule must name vendor " << vendor << " with product ids below 0x8000";
    EXPECT_NE(rules.find("ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"0130\""), std::string::npos);
    EXPECT_NE(rules.find("KERNEL==\"zentrel.*\""), std::string::npos);
    // Every rule hands the devices to plugdev, never to everyone.
    std::istringstream lines(rules);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ++count;
        EXPECT_NE(line.find("GROUP=\"plugdev\""), std::string::npos) << line;
        EXPECT_NE(line.find("MODE=\"0660\""), std::string::npos) << line;
    }
    EXPECT_EQ(count, 4);
}

// The full usage as the program prints it when asked (on standard output).
std::string FullUsage()
{
    ProcessResult help = RunProgram(std::string(ZT_BIN_DIR) + "/Updater", {"-X", "1", "-h"});
    EXPECT_EQ(help.exit_status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    return help.out;
}

// The man page as the build made it (its version filled in).
std::string ManPage()
{
    return ReadWholeFile(kBuild + "/Updater.1");
}

TEST(Packaging, ManPageDocumentsExactlyTheUsageOptions)
{
    std::string usage_text = FullUsage();
    std::set<std::string> usage = UsageOptions(usage_text);
    ASSERT_GE(usage.size(), 20u) << usage_text;

    std::string page = ManPage();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(ManPageOptions(page), usage);

    // The synopsis is the usage line the program prints.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(usage_text, m, std::regex(R"(\nUpdater (<[^\n]*)\n)")));
    std::string synopsis = std::regex_replace(m[1].str(), std::regex("-"), "\\-");
    EXPECT_NE(page.find(".B Updater\n" + synopsis + "\n"), std::string::npos) << synopsis;
}

TEST(Packaging, BashCompletionOffersEveryOption)
{
    std::string usage_text = FullUsage();
    std::string completion = ReadWholeFile(kSource + "/dist/Updater.bash-completion");
    std::smatch words;
    ASSERT_TRUE(std::regex_search(completion, words, std::regex(R"re(compgen -W "(-[^"]*)")re")));
    std::set<std::string> offered;
    std::istringstream list(words[1].str());
    for (std::string word; list >> word;)
        offered.insert(word);
    EXPECT_EQ(offered, UsageOptions(usage_text));
    ProcessResult syntax = Shell("bash -n '" + kSource + "/dist/Updater.bash-completion'");
    EXPECT_EQ(syntax.exit_status, 0) << syntax.err;
}

// The README's command lines use only options the program knows.
TEST(Packaging, ReadmeUsesOnlyTheUsageOptions)
{
    std::set<std::string> usage = UsageOptions(FullUsage());
    std::string readme = ReadWholeFile(kSource + "/README.md");
    std::istringstream lines(readme);
    static const std::regex option(R"((?:^|\s)(--?[A-Za-z]+)\b)");
    int commands = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("bin/Updater ");
        if (at == std::string::npos)
            continue;
        ++commands;
        std::string words = line.substr(at, line.find('#') == std::string::npos ? std::string::npos
                                                                                  : line.find('#') - at);
        for (std::sregex_iterator it(words.begin(), words.end(), option), end; it != end; ++it)
            EXPECT_TRUE(usage.count((*it)[1].str())) << (*it)[1] << " in the README line: " << line;
    }
    EXPECT_GE(commands, 10);
}

// One version, declared once in the build: the version line, the library,
// the man page, the pkg-config file and the packages.
TEST(Packaging, ProgramLibraryManPageAndPackagesCarryOneVersion)
{
    ProcessResult run = RunProgram(std::string(ZT_BIN_DIR) + "/Updater", {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(^Updater \(Version: (\d+\.\d+\.\d+) )"))) << run.out;
    const std::string version = m[1];
    EXPECT_EQ(version, aVersion_GetString());

    EXPECT_NE(ManPage().find(" \"Updater " + version + "\" "), std::string::npos) << ManPage().substr(0, 200);
    EXPECT_NE(ReadWholeFile(kBuild + "/zentrel.pc").find("\nVersion: " + version + "\n"), std::string::npos);
    EXPECT_NE(ReadWholeFile(kBuild + "/CPackConfig.cmake").find("set(CPACK_PACKAGE_VERSION \"" + version + "\")"),
              std::string::npos);
}

TEST(Packaging, InstalledTreeServesAProgramBuiltWithPkgConfig)
{
    std::string prefix = ScratchDir("prefix");
    ProcessResult install = Shell("cmake --install '" + kBuild + "' --prefix '" + prefix + "'");
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    for (const char* file : {"bin/Updater", "bin/zt-update-server", "include/zentrel/aVersion.h",
                             "include/zentrel/discover.h", "lib/udev/rules.d/60-zentrel.rules",
                             "share/man/man1/Updater.1", "share/bash-completion/completions/Updater",
                             "share/doc/zentrel/README.md", "share/doc/zentrel/stand-ins/update_server/README.md"})
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;

    std::string program = prefix + "/consumer.cpp";
    std::ofstream(program) << "#include <aVersion.h>\n#include <cstdio>\n"
                              "int main() { std::printf(\"%u\\n\", aVersion_ParseMinor(aVersion_Pack(2, 7, 11))); }\n";
    std::string pc = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' pkg-config";
    std::string compile = std::string(ZT_CXX_COMPILER) + " " + ZT_SANITIZE_FLAGS + " -o '" + prefix +
                          "/consumer' '" + program + "' $(" + pc + " --cflags --libs zentrel)";
    ProcessResult built = Shell(compile);
    ASSERT_EQ(built.exit_status, 0) << compile << "\n" << built.err;
    ProcessResult run = RunProgram(prefix + "/consumer", {}, {"LD_LIBRARY_PATH=" + prefix + "/lib"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "7\n");
    fs::remove_all(prefix);
}

TEST(Packaging, DebianPackageRunsFromAScratchRoot)
{
    std::string dir = ScratchDir("deb");
    ProcessResult pack = Shell("cd '" + kBuild + "' && cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=none -B '" + dir + "'", 300000);
    ASSERT_EQ(pack.exit_status, 0) << pack.out << pack.err;
    ProcessResult unpack = Shell("dpkg-deb -x '" + dir + "'/zentrel-updater_*.deb '" + dir + "/root'");
    ASSERT_EQ(unpack.exit_status, 0) << unpack.err;

    ProcessResult help = RunProgram(dir + "/root/usr/bin/Updater", {"-h"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("Application Usage:"), std::string::npos) << help.out;
    EXPECT_TRUE(fs::exists(dir + "/root/usr/lib/udev/rules.d/60-zentrel.rules"));
    EXPECT_TRUE(fs::exists(dir + "/root/usr/share/man/man1/Updater.1"));

    ProcessResult depends = Shell("dpkg-deb -f '" + dir + "'/zentrel-updater_*.deb Depends");
    for (const char* library : {"libcurl4", "libusb-1.0-0", "zlib1g"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
    ProcessResult stand_ins = Shell("dpkg-deb -c '" + dir + "'/zentrel-stand-ins_*.deb");
    EXPECT_NE(stand_ins.out.find("./usr/bin/zt-update-server"), std::string::npos) << stand_ins.out;
    fs::remove_all(dir);
}

}  // namespace
