// Installation and packaging: the udev rule matches the ids the code uses and
// opens them to the user at the seat, the man page, the completion and the
// README use exactly the options the program's usage lists, the program, the
// library, the packages and the man page carry one version, the installed tree
// serves a program built against it with pkg-config, and the Debian packages
// are lintian clean, split as a tool with its library, and work from a scratch
// root for a user who is not root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "aVersion.h"
#include "discover.h"
#include "update_server_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = ZT_SOURCE_DIR;
// The build tree is taken as the parent of the binaries directory, so files the build generates,
// such as dist/60-zentrel.rules, zentrel.pc and Updater.1, are read from one level above
// ZT_BIN_DIR.
const std::string kBuild = fs::path(ZT_BIN_DIR).parent_path().string();

// Appending the process id keeps concurrent runs apart. Removing first clears anything a failed
// earlier run with the same tag and pid left behind, which matters because tests that stop on a
// failed ASSERT never reach their own remove_all.
std::string ScratchDir(const std::string& tag)
{
    fs::path dir = fs::temp_directory_path() / ("zt-pkg-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Going through /bin/sh -c lets callers use $(...) substitution, inline environment assignments,
// quoting and 2>&1 in one string. The default limit is two minutes; packaging steps pass a longer
// one.
ProcessResult Shell(const std::string& command, int timeout_ms = 120000)
{
    return RunProgram("/bin/sh", {"-c", command}, {}, timeout_ms);
}

// The option words a usage or man page text documents: "-X", "--help", "-OVERRIDE".
std::set<std::string> UsageOptions(const std::string& usage)
{
    // Collects option words into a set, so an option listed twice counts once and the order of the
    // usage is irrelevant when comparing.
    std::set<std::string> options;
    std::istringstream lines(usage);
    std::string line;
    // Matches an indented line that begins with an option word, plus an optional " or -x" alias.
    // For "  -V or -v  print ...", group 1 is "-V", and group 2 is " or -v", which substr(4) turns
    // into "-v".
    static const std::regex entry(R"(^\s+(-[A-Za-z]+|--help)\b( or -[A-Za-z])?)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, entry)) {
            options.insert(m[1]);
            if (m[2].matched)
                options.insert(m[2].str().substr(4));
        }
    }
    // A "--help" alias is added separately because group 2 takes only a single letter after "or
    // -". In " or --help" the character after "or -" is a hyphen, so the optional group does not
    // match there.
    if (usage.find(" or --help") != std::string::npos)
        options.insert("--help");
    return options;
}

// Reads troff source: only the line directly after a ".TP" is an option item, and option words
// appear there as the escaped "\-" or "\-\-".
std::set<std::string> ManPageOptions(const std::string& page)
{
    std::set<std::string> options;
    std::istringstream lines(page);
    std::string line;
    bool item = false;
    // Group 1 tells "\-\-" from "\-", so "\-\-help" becomes "--help" and "\-h" becomes "-h".
    static const std::regex word(R"(\\-(\\-)?([A-Za-z]+))");
    while (std::getline(lines, line)) {
        if (line == ".TP") {
            item = true;
            continue;
        }
        // Items that mention Updater describe the program rather than an option, so they are
        // skipped.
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
        // The flag is cleared after every non-.TP line, so option-like words in the paragraph text
        // of an item are never collected.
        item = false;
    }
    return options;
}

// Formats the vendor id the way udev compares it: four lowercase hex digits, zero padded. The
// buffer holds up to seven digits and the NUL; snprintf truncates anything longer.
std::string ModuleVendor()
{
    char vendor[8];
    snprintf(vendor, sizeof vendor, "%04x", aMODULE_VENDOR_ID);
    return vendor;
}

TEST(Packaging, UdevRuleGrantsTheIdsTheCodeMatches)
{
    // The rule the build made from the vendor id of discover.h.
    std::string rules = ReadWholeFile(kBuild + "/dist/60-zentrel.rules");
    ASSERT_FALSE(rules.empty());
    std::string vendor = ModuleVendor();
    // The pattern [0-7]* accepts a product id whose first hex digit is 0 to 7, for example "7fff"
    // but not "8000".
    EXPECT_NE(rules.find("ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"[0-7]*\""), std::string::npos)
        << "the module rule must name vendor " << vendor << " with product ids below 0x8000";
    // The second vendor is allowed only together with its single product id; the loop below checks
    // this on every line that names it.
    EXPECT_NE(rules.find("ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"0130\""), std::string::npos);
    EXPECT_NE(rules.find("KERNEL==\"zentrel.*\""), std::string::npos);
    // Every rule opens the devices to the user at the seat and to plugdev,
    // never to everyone; no rule names a vendor without a product but ours.
    std::istringstream lines(rules);
    std::string line;
    int count = 0;
    // Blank lines and "#" comments are not rules; every other line is counted and must carry all
    // three access settings.
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        ++count;
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
        EXPECT_NE(line.find("GROUP=\"plugdev\""), std::string::npos) << line;
        EXPECT_NE(line.find("MODE=\"0660\""), std::string::npos) << line;
        if (line.find("idVendor}==\"1fc9\"") != std::string::npos) {
            EXPECT_NE(line.find("idProduct}==\"0130\""), std::string::npos) << line;
        }
    }
    // Exactly four rule lines, so adding or removing a rule means updating this count.
    EXPECT_EQ(count, 4);
}

TEST(Packaging, ModuleVendorIdIsNoKnownVendors)
{
    // A missing usb.ids file skips the test rather than failing it, because the file belongs to a
    // separate package.
    std::ifstream ids("/usr/share/misc/usb.ids");
    if (!ids)
        GTEST_SKIP() << "no /usr/share/misc/usb.ids (package usb.ids)";
    std::string vendor = ModuleVendor(), line;
    int vendors = 0;
    while (std::getline(ids, line)) {
        // Vendor lines: four hexadecimal digits, two spaces, the name.
        if (line.size() > 6 && line.compare(4, 2, "  ") == 0 &&
            std::all_of(line.begin(), line.begin() + 4,
                        [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; })) {
            ++vendors;
            EXPECT_NE(line.substr(0, 4), vendor) << line;
        }
    }
    // Guards against the parse finding nothing, which would make the loop above pass without
    // checking anything.
    EXPECT_GT(vendors, 1000) << "usb.ids read as vendor lines";
}

// The full usage as the program prints it when asked (on standard output).
std::string FullUsage()
{
    // The usage must go to standard output, with exit status 0 and an empty standard error; the
    // callers compare its option set exactly.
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

// The sets must be equal, so an option missing from either the man page or the usage fails the
// test.
TEST(Packaging, ManPageDocumentsExactlyTheUsageOptions)
{
    std::string usage_text = FullUsage();
    std::set<std::string> usage = UsageOptions(usage_text);
    // A lower bound on the parsed options catches a usage format change that would make
    // UsageOptions return almost nothing and the comparison pass trivially.
    ASSERT_GE(usage.size(), 20u) << usage_text;

    std::string page = ManPage();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(ManPageOptions(page), usage);

    // The synopsis is the usage line the program prints.
    std::smatch m;
    // Takes the usage line that begins "Updater <" directly after a newline, without the program
    // name.
    ASSERT_TRUE(std::regex_search(usage_text, m, std::regex(R"(\nUpdater (<[^\n]*)\n)")));
    // Hyphens are escaped as "\-" so the synopsis can be found verbatim in the troff source, for
    // example "-h" becomes "\-h".
    std::string synopsis = std::regex_replace(m[1].str(), std::regex("-"), "\\-");
    EXPECT_NE(page.find(".B Updater\n" + synopsis + "\n"), std::string::npos) << synopsis;
}

// Each stand-in's man page: the items of its OPTIONS are options the
// program's --help lists, and it names the README it points to.
TEST(Packaging, StandInManPagesNameOptionsTheProgramsHave)
{
    struct Page {
        const char* program;
        const char* readme;
    };
    for (const Page& page : {Page{"zt-update-server", "update_server"}, Page{"zt-module", "module"},
                             Page{"zt-usb-bus", "usb_bus"}, Page{"zt-discovery-responder", "discovery_responder"},
                             Page{"zt-lpc-isp", "lpc_isp"}, Page{"zt-imx-sdp", "imx_sdp"}}) {
        SCOPED_TRACE(page.program);
        std::string text = ReadWholeFile(kSource + "/dist/man/" + page.program + ".1");
        ASSERT_FALSE(text.empty());
        // Standard output and standard error are joined, so the help may be printed to either
        // stream.
        ProcessResult help = RunProgram(std::string(ZT_BIN_DIR) + "/" + page.program, {"--help"});
        EXPECT_EQ(help.exit_status, 0) << help.err;
        std::string usage = help.out + help.err;
        ASSERT_GT(usage.size(), 200u);
        // ".TP" then "\fB\-\-data \fIDIR\fR": every option word of the item.
        static const std::regex item(R"(\.TP\n\\fB([^\n]*)\n)");
        static const std::regex word(R"((^|[ ,])\\-(\\-)?([a-z](?:[a-z]|\\-)*))");
        int items = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), item), end; it != end; ++it) {
            std::string line = (*it)[1].str();
            // Items that name a README or a path are file references, not options.
            if (line.find("README") != std::string::npos || line.find('/') != std::string::npos)
                continue;
            ++items;
            for (std::sregex_iterator w(line.begin(), line.end(), word), wend; w != wend; ++w) {
                std::string name = std::regex_replace((*w)[3].str(), std::regex(R"(\\-)"), "-");
                std::string option = ((*w)[2].matched ? "--" : "-") + name;
                // This is a substring search in the whole help text, not an exact word match.
                EXPECT_NE(usage.find(option), std::string::npos) << option << " is not in --help";
            }
        }
        // At least three option items must be found, so a page whose items the regex no longer
        // recognises does not pass by default.
        EXPECT_GE(items, 3);
        EXPECT_NE(text.find(std::string("/") + page.readme + "/README.md"), std::string::npos);
        EXPECT_TRUE(fs::exists(kSource + "/sim/" + page.readme + "/README.md")) << page.readme;
    }
}

TEST(Packaging, BashCompletionOffersEveryOption)
{
    std::string usage_text = FullUsage();
    std::string completion = ReadWholeFile(kSource + "/dist/Updater.bash-completion");
    std::smatch words;
    // The completion's word list is the quoted argument of the first "compgen -W" that starts with
    // a hyphen; it is split on white space below.
    ASSERT_TRUE(std::regex_search(completion, words, std::regex(R"re(compgen -W "(-[^"]*)")re")));
    std::set<std::string> offered;
    std::istringstream list(words[1].str());
    for (std::string word; list >> word;)
        offered.insert(word);
    EXPECT_EQ(offered, UsageOptions(usage_text));
    // "bash -n" parses the completion script without running it, so a syntax error fails the test.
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
        // Only lines that invoke "bin/Updater " count as command lines; the text is checked from
        // that point on.
        size_t at = line.find("bin/Updater ");
        if (at == std::string::npos)
            continue;
        ++commands;
        // Anything after a "#" is a shell comment and is not checked.
        std::string words = line.substr(at, line.find('#') == std::string::npos ? std::string::npos
                                                                                  : line.find('#') - at);
        for (std::sregex_iterator it(words.begin(), words.end(), option), end; it != end; ++it)
            EXPECT_TRUE(usage.count((*it)[1].str())) << (*it)[1] << " in the README line: " << line;
    }
    // At least ten command lines must be found, so a README whose commands no longer match
    // "bin/Updater " does not pass by default.
    EXPECT_GE(commands, 10);
}

// One version, declared once in the build: the version line, the library,
// the man page, the pkg-config file and the packages.
TEST(Packaging, ProgramLibraryManPageAndPackagesCarryOneVersion)
{
    // With no arguments the program prints its version line. The regex's "^" anchors at the start
    // of the whole output, so that line must come first.
    ProcessResult run = RunProgram(std::string(ZT_BIN_DIR) + "/Updater", {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(^Updater \(Version: (\d+\.\d+\.\d+) )"))) << run.out;
    const std::string version = m[1];
    // The version the program prints must equal the string the library reports.
    EXPECT_EQ(version, aVersion_GetString());

    EXPECT_NE(ManPage().find(" \"Updater " + version + "\" "), std::string::npos) << ManPage().substr(0, 200);
    EXPECT_NE(ReadWholeFile(kBuild + "/zentrel.pc").find("\nVersion: " + version + "\n"), std::string::npos);
    EXPECT_NE(ReadWholeFile(kBuild + "/dist/packaging.env").find("version=" + version + "\n"), std::string::npos);
    // The changelog entry is "zentrel (VERSION-REVISION)", so only the upstream part before the
    // hyphen is compared.
    EXPECT_NE(ReadWholeFile(kBuild + "/dist/changelog").find("zentrel (" + version + "-"), std::string::npos);
}

// A program of the device library's users: includes as they do, calls the
// core and the object layer.
const char* const kConsumer =
    "#include <zentrel/Module.h>\n#include <zentrel/aVersion.h>\n#include <cstdio>\n"
    "int main() {\n"
    "  Halvorn::Zentrel::Module module(2, 0x13);\n"
    "  std::printf(\"%u %d\\n\", aVersion_ParseMinor(aVersion_Pack(2, 7, 11)), module.isConnected() ? 1 : 0);\n"
    "}\n";

// Every file under dir, relative to it.
std::set<std::string> FilesUnder(const std::string& dir)
{
    // Every non-directory entry, so the comparison callers make is not affected by directory
    // entries.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

// The headers installed under include/zentrel/ of a tree: only the public
// ones, and each compiles on its own from the installed tree alone.
void ExpectPublicHeadersOnly(const std::string& include_dir)
{
    // Lists the whole installed zentrel include directory, so any header installed by mistake
    // shows up here.
    std::set<std::string> headers = FilesUnder(include_dir + "/zentrel");
    EXPECT_TRUE(headers.count("Module.h") && headers.count("Link.h") && headers.count("aVersion.h") &&
                headers.count("discover.h"));
    std::string all;
    for (const std::string& h : headers) {
        EXPECT_EQ(h.find("_internal"), std::string::npos) << h;
        EXPECT_EQ(h.find("_impl"), std::string::npos) << h;
        // These are substring checks, so any header whose name contains one of these fragments is
        // refused.
        for (const char* private_header : {"unix_poll.h", "unix_stream", "unix_discovery", "ztusb_driver.h",
                                           "packetfifo_queue.h", "aLink_writes.h", "UEIFilter.h"})
            EXPECT_EQ(h.find(private_header), std::string::npos) << h;
        all += "#include <zentrel/" + h + ">\n";
    }
    // The unit is written beside the include directory rather than inside it, so it never lands
    // among the headers being listed.
    std::string unit = include_dir + "/../every-header.cpp";
    std::ofstream(unit) << all;
    // Only the installed include directory is on the path, so any header that includes something
    // not installed fails to compile.
    ProcessResult compiled = Shell(std::string(ZT_CXX_COMPILER) + " -std=c++20 -fsyntax-only -I'" + include_dir +
                                   "' '" + unit + "'");
    EXPECT_EQ(compiled.exit_status, 0) << compiled.err;
}

TEST(Packaging, InstalledTreeServesAProgramBuiltWithPkgConfig)
{
    std::string prefix = ScratchDir("prefix");
    // Installs the current build into a scratch prefix.
    ProcessResult install = Shell("cmake --install '" + kBuild + "' --prefix '" + prefix + "'");
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    // Libraries go into the multiarch directory under lib/, the same place the Debian packages
    // use.
    const std::string libdir = std::string("lib/") + ZT_LIBRARY_ARCHITECTURE;
    const std::vector<std::string> files = {
        "bin/Updater", "bin/zentrel-watch", "share/man/man1/zentrel-watch.1", "bin/zt-update-server",
        "include/zentrel/Module.h", "include/zentrel/discover.h",
        "lib/udev/rules.d/60-zentrel.rules", "share/man/man1/Updater.1", "share/man/man1/zt-module.1",
        "share/bash-completion/completions/Updater", "share/doc/zentrel-updater/README.md",
        "bin/zentrel-share", "share/man/man1/zentrel-share.1", "share/bash-completion/completions/zentrel-share",
        "share/doc/libzentrel-dev/library.md", "share/doc/libzentrel-dev/examples/watch_value.cpp",
        "share/doc/zentrel-stand-ins/update_server/README.md", libdir + "/libzentrel.so.1",
        libdir + "/pkgconfig/zentrel.pc"};
    for (const std::string& file : files)
        EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
    ExpectPublicHeadersOnly(prefix + "/include");

    std::string program = prefix + "/consumer.cpp";
    std::ofstream(program) << kConsumer;
    // Pointing PKG_CONFIG_PATH at the installed pkgconfig directory makes pkg-config describe this
    // tree and not a system copy.
    std::string pc = "PKG_CONFIG_PATH='" + prefix + "/" + libdir + "/pkgconfig' pkg-config";
    // The consumer is built with the tree's sanitizer flags so that it links with the same
    // sanitizer runtime as the library.
    std::string compile = std::string(ZT_CXX_COMPILER) + " " + ZT_SANITIZE_FLAGS + " -o '" + prefix +
                          "/consumer' '" + program + "' $(" + pc + " --cflags --libs zentrel)";
    ProcessResult built = Shell(compile);
    ASSERT_EQ(built.exit_status, 0) << compile << "\n" << built.err;
    // LD_LIBRARY_PATH lets the loader find the library in the scratch prefix.
    ProcessResult run = RunProgram(prefix + "/consumer", {}, {"LD_LIBRARY_PATH=" + prefix + "/" + libdir});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "7 0\n");
    ProcessResult needed = Shell("readelf -d '" + prefix + "/consumer'");
    // The NEEDED entry must be the versioned soname, not the unversioned development link.
    EXPECT_NE(needed.out.find("[libzentrel.so.1]"), std::string::npos) << needed.out;

    // The examples build out of the tree from the installed headers alone;
    // list-modules, so built, finds a module on the virtual USB bus.
    for (const char* example : {"list_modules", "module_info", "watch_value", "store_slot"}) {
        std::string out = prefix + "/" + example;
        std::string build = std::string(ZT_CXX_COMPILER) + " -std=c++20 " + ZT_SANITIZE_FLAGS + " -o '" + out +
                            "' '" + kSource + "/examples/" + example + ".cpp' $(" + pc + " --cflags --libs zentrel)";
        ProcessResult made = Shell(build);
        EXPECT_EQ(made.exit_status, 0) << build << "\n" << made.err;
    }
    ProcessResult listed = RunProgram(ZT_BIN_DIR "/zt-usb-bus",
                                      {"--echo", "40F5849A", "--", prefix + "/list_modules", "usb"},
                                      {"LD_LIBRARY_PATH=" + prefix + "/" + libdir,
                                       "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
                                      60000);
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // regex_match must cover the whole output, so exactly one line listing that module is
    // expected.
    EXPECT_TRUE(std::regex_match(listed.out, std::regex("USB 40F5849A [A-Za-z0-9-]+\n"))) << listed.out;

    // The README's static link of the archives: no libzentrel.so.1 needed.
    std::string linked = std::string(ZT_CXX_COMPILER) + " " + ZT_SANITIZE_FLAGS + " -o '" + prefix +
                         "/consumer-static' '" + program + "' $(" + pc + " --cflags zentrel) -L'" + prefix + "/" +
                         libdir + "' -Wl,-Bstatic -lzentrel -lzentrel_core -Wl,-Bdynamic" +
                         " $(pkg-config --libs libusb-1.0 libczmq libzmq) -pthread";
    built = Shell(linked);
    ASSERT_EQ(built.exit_status, 0) << linked << "\n" << built.err;
    run = RunProgram(prefix + "/consumer-static", {});
    EXPECT_EQ(run.out, "7 0\n") << run.err;
    needed = Shell("readelf -d '" + prefix + "/consumer-static'");
    // No libzentrel entry at all may remain in the dynamic section.
    EXPECT_EQ(needed.out.find("libzentrel"), std::string::npos) << needed.out;
    // This is reached only if no ASSERT above stopped the test.
    fs::remove_all(prefix);
}

// The files of each package: "./usr/bin/Updater" ... from dpkg-deb -c.
std::set<std::string> PackageFiles(const std::string& deb)
{
    // dpkg-deb -c prints a tar-style listing whose paths start with "./".
    ProcessResult listing = Shell("dpkg-deb -c '" + deb + "'");
    EXPECT_EQ(listing.exit_status, 0) << listing.err;
    std::set<std::string> files;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        // Directory entries start with "d" in the permission column and are skipped, so only files
        // and links are compared.
        if (line[0] == 'd')
            continue;
        // The path begins after " ./". A symlink line ends in " -> target", which is cut off, and
        // a leading "/" is added, so "./usr/bin/Updater" becomes "/usr/bin/Updater".
        std::string path = line.substr(line.find(" ./") + 3);
        files.insert("/" + path.substr(0, path.find(" -> ")));
    }
    return files;
}

bool AnyMatches(const std::set<std::string>& files, const std::string& pattern)
{
    std::regex re(pattern);
    // regex_match must match the whole path, so callers write full patterns with ".*" where they
    // mean a prefix or suffix.
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return std::regex_match(f, re); });
}

TEST(Packaging, DebianPackagesAreLintianCleanAndRunFromAScratchRoot)
{
    std::string dir = ScratchDir("deb");
    // Quick gzip: this tree's sanitizer builds are large and xz is slow on them.
    ProcessResult pack = Shell("ZT_DEB_COMPRESSION=gzip ZT_DEB_COMPRESSION_LEVEL=1 '" + kSource +
                                   "/scripts/package-debs' '" + kBuild + "' '" + dir + "/out'",
                               300000);
    ASSERT_EQ(pack.exit_status, 0) << pack.out << pack.err;
    std::string out = dir + "/out/";
    // Matching on name plus "_" picks "zentrel-updater_..." but not "zentrel-updater-dbgsym_..."
    // in the same directory.
    auto deb = [&](const std::string& name) {
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().filename().string().rfind(name + "_", 0) == 0)
                return entry.path().string();
        ADD_FAILURE() << "no package " << name << " in " << pack.out;
        // When the package is missing, a path that does not exist is returned, so later dpkg-deb
        // calls fail and report rather than the test crashing.
        return std::string("/nonexistent");
    };

    // lintian: no error and no warning; of the informational tags, none
    // about hardening (fortify only where this tree does not optimise).
    ProcessResult lint = Shell("lintian --fail-on error,warning --display-info --no-tag-display-limit " + out +
                                   "*.deb " + out + "*.ddeb", 300000);
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
    std::istringstream tags(lint.out);
    for (std::string line; std::getline(tags, line);) {
        if (line.find("hardening-no-") == std::string::npos)
            continue;
        if (std::string(ZT_BUILD_TYPE) == "Debug" && line.find("hardening-no-fortify-functions") != std::string::npos)
            continue;
        ADD_FAILURE() << line;
    }

    // Split as Debian splits a tool with its library.
    const std::string libdir = std::string("/usr/lib/") + ZT_LIBRARY_ARCHITECTURE;
    std::set<std::string> updater = PackageFiles(deb("zentrel-updater")), library = PackageFiles(deb("libzentrel1")),
                          dev = PackageFiles(deb("libzentrel-dev")), stand_ins = PackageFiles(deb("zentrel-stand-ins"));
    // All six updater files are checked together, so the failure message does not name which one
    // is missing.
    EXPECT_EQ(AnyMatches(updater, "/usr/bin/Updater") && AnyMatches(updater, "/usr/share/man/man1/Updater\\.1\\.gz") &&
                  AnyMatches(updater, "/usr/lib/udev/rules\\.d/60-zentrel\\.rules") &&
                  AnyMatches(updater, "/usr/share/bash-completion/completions/Updater") &&
                  AnyMatches(updater, "/usr/bin/zentrel-watch") &&
                  AnyMatches(updater, "/usr/share/man/man1/zentrel-watch\\.1\\.gz"),
              true);
    EXPECT_EQ(AnyMatches(updater, "/usr/bin/zentrel-share") &&
                  AnyMatches(updater, "/usr/share/man/man1/zentrel-share\\.1\\.gz") &&
                  AnyMatches(updater, "/usr/share/bash-completion/completions/zentrel-share"),
              true);
    // The tool package must not carry libraries or headers.
    EXPECT_FALSE(AnyMatches(updater, ".*\\.(so|a|h)(\\..*)?"));
    EXPECT_TRUE(AnyMatches(library, libdir + "/libzentrel\\.so\\.1(\\..*)?"));
    // The runtime package holds only the versioned library: no archive, header, unversioned .so
    // link or program.
    EXPECT_FALSE(AnyMatches(library, ".*\\.(a|h)|.*/libzentrel\\.so|/usr/bin/.*"));
    EXPECT_TRUE(AnyMatches(dev, libdir + "/libzentrel\\.so") && AnyMatches(dev, libdir + "/libzentrel(_core)?\\.a") &&
                AnyMatches(dev, libdir + "/pkgconfig/zentrel\\.pc") &&
                AnyMatches(dev, "/usr/include/zentrel/Module\\.h"));
    // The development package must not put headers directly in /usr/include, nor carry the runtime
    // library.
    EXPECT_FALSE(AnyMatches(dev, "/usr/include/[^/]*\\.h|.*\\.so\\.1.*"));
    for (const char* program : {"zt-update-server", "zt-module", "zt-usb-bus", "zt-lpc-isp", "zt-imx-sdp"}) {
        EXPECT_TRUE(stand_ins.count(std::string("/usr/bin/") + program)) << program;
        EXPECT_TRUE(stand_ins.count(std::string("/usr/share/man/man1/") + program + ".1.gz")) << program;
    }
    for (const auto* files : {&updater, &library, &dev, &stand_ins}) {
        EXPECT_TRUE(AnyMatches(*files, "/usr/share/doc/[^/]+/copyright"));
        EXPECT_TRUE(AnyMatches(*files, "/usr/share/doc/[^/]+/changelog\\.Debian\\.gz"));
    }
    // The output of three dpkg-deb queries is joined into one text, so each expected string may
    // come from any of them.
    ProcessResult control = Shell("dpkg-deb -I '" + deb("libzentrel1") + "' shlibs triggers; dpkg-deb -f '" +
                                  deb("libzentrel-dev") + "' Depends; dpkg-deb -f '" + deb("zentrel-updater") +
                                  "' Depends Section");
    // The shlibs entry maps library name and soversion to the runtime package.
    EXPECT_NE(control.out.find("libzentrel 1 libzentrel1"), std::string::npos) << control.out;
    // The ldconfig trigger refreshes the loader cache when the library is installed or removed.
    EXPECT_NE(control.out.find("activate-noawait ldconfig"), std::string::npos) << control.out;
    // The development package must depend on the runtime package at exactly the same version.
    for (const char* dev_package : {"libzentrel1 (=", "libusb-1.0-0-dev", "libczmq-dev"})
        EXPECT_NE(control.out.find(dev_package), std::string::npos) << dev_package << " in " << control.out;
    for (const char* library_package : {"libcurl4", "libusb-1.0-0", "zlib1g", "Section: electronics"})
        EXPECT_NE(control.out.find(library_package), std::string::npos) << library_package << " in " << control.out;
    // Stripped, with the symbols in the -dbgsym package under the build id.
    ProcessResult debug = Shell("dpkg-deb -c '" + deb("zentrel-updater-dbgsym") + "'");
    // The debug package must hold its symbols under a .build-id path.
    EXPECT_NE(debug.out.find("./usr/lib/debug/.build-id/"), std::string::npos) << debug.out;

    // Every package in a scratch root.
    std::string root = dir + "/root";
    // Extracts every package into one root without running maintainer scripts, giving a plain file
    // tree for the checks and builds below.
    for (const std::string name : {"zentrel-updater", "libzentrel1", "libzentrel-dev", "zentrel-stand-ins"}) {
        ProcessResult unpack = Shell("dpkg-deb -x '" + deb(name) + "' '" + root + "'");
        ASSERT_EQ(unpack.exit_status, 0) << unpack.err;
    }
    // -L follows the library's symlinks. "not stripped" must be absent while a BuildID is still
    // present.
    ProcessResult stripped = Shell("file -L '" + root + "/usr/bin/Updater' '" + root + libdir + "/libzentrel.so.1'");
    EXPECT_EQ(stripped.out.find("not stripped"), std::string::npos) << stripped.out;
    EXPECT_NE(stripped.out.find("BuildID"), std::string::npos) << stripped.out;

    // Installed by dpkg into a root of their own (maintainer scripts run
    // there) and purged: nothing is left but dpkg's own records.
    std::string dpkg_root = dir + "/dpkg-root";
    // A fresh dpkg root needs the updates and info directories and an empty status file before
    // dpkg will run against it.
    fs::create_directories(dpkg_root + "/var/lib/dpkg/updates");
    fs::create_directories(dpkg_root + "/var/lib/dpkg/info");
    std::ofstream(dpkg_root + "/var/lib/dpkg/status").flush();
    // These options let a user who is not root install into the scratch root. Maintainer scripts
    // run without a chroot, and dependencies outside this empty database are ignored.
    std::string dpkg = "dpkg --root='" + dpkg_root + "' --force-not-root --force-script-chrootless --force-depends "
                       "--log=/dev/null ";
    // The runtime library is named first, ahead of the packages that depend on it.
    ProcessResult installed = Shell(dpkg + "-i '" + deb("libzentrel1") + "' '" + deb("zentrel-updater") + "' '" +
                                    deb("libzentrel-dev") + "' '" + deb("zentrel-stand-ins") + "' 2>&1");
    EXPECT_EQ(installed.exit_status, 0) << installed.out;
    EXPECT_TRUE(fs::exists(dpkg_root + "/usr/lib/udev/rules.d/60-zentrel.rules"));
    EXPECT_TRUE(fs::exists(dpkg_root + libdir + "/libzentrel.so.1"));
    // Purged in reverse order of dependency.
    ProcessResult purged = Shell(dpkg + "-P zentrel-stand-ins libzentrel-dev zentrel-updater libzentrel1 2>&1");
    EXPECT_EQ(purged.exit_status, 0) << purged.out;
    // After the purge only dpkg's own records under var/lib/dpkg/ may remain.
    for (const std::string& file : FilesUnder(dpkg_root))
        EXPECT_EQ(file.rfind("var/lib/dpkg/", 0), 0u) << file << " left behind";
    // Empty directories count as leftovers too, so the whole usr tree must be gone.
    EXPECT_FALSE(fs::exists(dpkg_root + "/usr")) << "directories left behind";

    // A program built against libzentrel-dev through its pkg-config file.
    ExpectPublicHeadersOnly(root + "/usr/include");
    std::ofstream(dir + "/consumer.cpp") << kConsumer;
    std::string compile = std::string(ZT_CXX_COMPILER) + " " + ZT_SANITIZE_FLAGS + " -o '" + dir + "/consumer' '" +
                          dir + "/consumer.cpp' $(PKG_CONFIG_PATH='" + root + libdir +
                          "/pkgconfig' pkg-config --cflags --libs zentrel)";
    ProcessResult built = Shell(compile);
    ASSERT_EQ(built.exit_status, 0) << compile << "\n" << built.err;
    // Run against the library extracted from the runtime package.
    ProcessResult run = RunProgram(dir + "/consumer", {}, {"LD_LIBRARY_PATH=" + root + libdir});
    EXPECT_EQ(run.out, "7 0\n") << run.err;

    // The tool as a user who is not root, against the packaged stand-ins: a
    // download from the update server into the user's store, and discovery of
    // a module on the virtual USB bus.
    std::string data = dir + "/server-data", store = dir + "/store";
    // The packaged server writes a sample data set for it to serve.
    ProcessResult sample = RunProgram(root + "/usr/bin/zt-update-server", {"--make-sample", data});
    ASSERT_EQ(sample.exit_status, 0) << sample.err;
    fs::create_directories(store);
    // When the test runs as root it drops to uid and gid 65534; otherwise it keeps the current
    // user.
    uid_t user = getuid() == 0 ? 65534 : getuid();
    // The store must belong to that user so the download can write into it.
    ASSERT_EQ(chown(store.c_str(), user, user), 0) << store;
    // The scratch directory is opened for traversal so the other user can reach the store and the
    // programs inside it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Without root the programs run directly. With root, setpriv sets the real and effective ids
    // and clears the supplementary groups before running the program.
    auto as_user = [&](const std::string& program, std::vector<std::string> args) {
        if (getuid() != 0)
            return RunProgram(program, args, {}, 60000);
        std::vector<std::string> words = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                          "--clear-groups", "--", program};
        words.insert(words.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/setpriv", words, {}, 60000);
    };
    {
        // The braces end the server object's life before the discovery step runs.
        UpdateServerProcess server(root + "/usr/bin/zt-update-server", data, dir + "/requests.log");
        ProcessResult download =
            as_user(root + "/usr/bin/Updater", {"-G", "-d", "40F5849A", "-i", store, "-u", server.url()});
        EXPECT_EQ(download.exit_status, 0) << download.out << download.err;
        // The download must leave the expected file under updater/<serial>/ in the user's store.
        EXPECT_TRUE(fs::exists(store + "/updater/40F5849A/1204.bird")) << download.out;
    }
    ProcessResult discover = as_user(root + "/usr/bin/zt-module", {"--usb", "--serial", "1A2B3C4D", "--",
                                                                   root + "/usr/bin/Updater", "-D", "-i", store});
    EXPECT_EQ(discover.exit_status, 0) << discover.out << discover.err;
    EXPECT_NE(discover.out.find("1A2B3C4D"), std::string::npos) << discover.out << discover.err;
    // Reached only if no ASSERT stopped the test; otherwise ScratchDir clears the directory on a
    // later run with the same pid.
    fs::remove_all(dir);
}

}  // namespace
