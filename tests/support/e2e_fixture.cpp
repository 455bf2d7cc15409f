#include "e2e_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bird_writer.h"
#include "e2e_process.h"
#include "update_server_data.h"

namespace e2e {

const char* const kSerialText = "40F5849A";
const char* const kToken = "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";
const char* const kVersionLine = "Updater (Version: 2.11.3 Jun  6 2025)\n";

const char* const kPing = "GET /cgi/u?op=hi&rv=2&";
const char* const kQuery = "GET /cgi/u?op=qu&sn=40F5849A&";
const char* const kBuildList = "GET /cgi/u?op=builds&sn=40F5849A&";
const char* const kJwtRequest = "GET /cgi/u?json=false&op=ent_jwt&sn=40F5849A&";

const char* const kTimePattern = "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";

std::string BirdRequest(const std::string& build, const std::string& fw, bool no_cal)
{
    return "GET /cgi/u?bld=" + build + "&fw=" + fw + "&no_cal=" + (no_cal ? "true" : "false") +
           "&op=bird&sn=40F5849A&";
}

std::vector<std::string> FileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::vector<uint8_t> CodeOf(const std::vector<BirdImage>& blocks)
{
    std::vector<uint8_t> all;
    for (const BirdImage& b : blocks)
        all.insert(all.end(), b.code.begin(), b.code.end());
    return all;
}

const std::vector<std::string> kPreloadEnv = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};

ProcessResult RunCommandLine(const std::vector<std::string>& command, int timeout_ms)
{
    std::vector<std::string> args(command.begin() + 1, command.end());
    ProcessResult result = RunProgram(command[0], args, kPreloadEnv, timeout_ms);
    EXPECT_FALSE(result.timed_out) << result.out << result.err;
    return result;
}

namespace {

std::vector<uint8_t> MakeBird(uint32_t build, const std::string& version, size_t code_size)
{
    BirdContent content;
    content.model = "ZT-HUB-13";
    content.serial = kSerial;
    content.build = build;
    content.version = version;
    content.loaders.push_back({0x10000000, std::vector<uint8_t>(48, 0x5A)});
    // Incompressible enough to give a long Base64 line.
    content.firmware.push_back({0x00004000, BirdWriter_NoiseBytes(code_size, build)});
    return BirdWriter_Make(content);
}

} // namespace

void UpdaterE2E::SetUp()
{
    server_ = std::make_unique<UpdateServerStandIn>();
    url_ = server_->url();
    const std::string& dir = server_->dir();
    UpdateServerData::WriteDevice(dir, kSerial, "1204", "1.10.2", kToken);
    UpdateServerData::WriteBuilds(dir, kSerial, {{"1130", "1.4.0"}, {"1204", "1.10.2"}, {"1021", "1.2.7"}});
    bird1204_ = MakeBird(1204, "1.10.2", 6000);
    bird1021_ = MakeBird(1021, "1.2.7", 2000);
    UpdateServerData::WriteBird(dir, kSerial, 1204, bird1204_);
    UpdateServerData::WriteBird(dir, kSerial, 1021, bird1021_);
}

std::string UpdaterE2E::DeviceDir() const
{
    return StorePath() + "/" + kSerialText;
}

namespace {

std::vector<std::string> WithStoreAndServer(std::vector<std::string> args, const std::string& root,
                                            const std::string& url)
{
    args.insert(args.end(), {"-i", root, "-u", url});
    return args;
}

const std::string kProgram = std::string(ZT_BIN_DIR) + "/Updater";

} // namespace

ProcessResult UpdaterE2E::Run(const std::vector<std::string>& args, const std::string& root)
{
    ProcessResult r = RunProgram(kProgram, WithStoreAndServer(args, root.empty() ? Root() : root, url_));
    EXPECT_FALSE(r.timed_out);
    return r;
}

ProcessResult UpdaterE2E::RunOnTerminal(const std::vector<std::string>& args, int timeout_ms)
{
    ProcessResult r = RunProgramOnTerminal(kProgram, WithStoreAndServer(args, Root(), url_), timeout_ms);
    EXPECT_FALSE(r.timed_out);
    return r;
}

ProcessResult UpdaterE2E::RunAsUser(unsigned uid, const std::vector<std::string>& args, const std::string& root)
{
    std::vector<std::string> words = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                      "--clear-groups", "--", kProgram};
    for (const std::string& word : WithStoreAndServer(args, root, url_))
        words.push_back(word);
    ProcessResult r = RunProgram("/usr/bin/setpriv", words);
    EXPECT_FALSE(r.timed_out);
    return r;
}

std::string UpdaterProgram()
{
    return kProgram;
}

std::vector<std::string> UpdaterE2E::ExpectTranscript(const std::vector<std::string>& args,
                                                      const std::vector<Line>& lines, int status,
                                                      const std::function<void(const std::string&)>& prepare)
{
    std::string out = kVersionLine, err, all = kVersionLine;
    for (const Line& line : lines) {
        (line.error ? err : out) += line.text + "\n";
        all += line.text + "\n";
    }

    NewRequests();
    if (prepare)
        prepare(Root());
    ProcessResult apart = Run(args);
    EXPECT_EQ(apart.exit_status, status);
    EXPECT_EQ(apart.out, out);
    EXPECT_EQ(apart.err, err);
    std::vector<std::string> requests = NewRequests();

    // The order across the streams only matters when both carry lines.
    if (out == kVersionLine || err.empty())
        return requests;
    ScratchDir other;
    if (prepare)
        prepare(other.path());
    ProcessResult together = RunProgramInterleaved(kProgram, WithStoreAndServer(args, other.path(), url_));
    EXPECT_FALSE(together.timed_out);
    EXPECT_EQ(together.exit_status, status);
    EXPECT_EQ(together.out, all) << "the order of the lines across both streams";
    NewRequests();
    return requests;
}

std::vector<Line> UpdaterE2E::UseFaults(const std::string& faults, std::vector<Line> lines)
{
    if (faults == "down") {
        refusing_ = std::make_unique<RefusingLoopbackPort>();
        url_ = refusing_->url();
    } else {
        server_->SetFaults(faults);
    }
    for (Line& line : lines)
        if (size_t at = line.text.find("URL"); at != std::string::npos)
            line.text.replace(at, 3, url_);
    return lines;
}

std::vector<std::string> UpdaterE2E::NewRequests()
{
    std::vector<std::string> all = server_->Requests();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_requests_, all.size())),
                                   all.end());
    seen_requests_ = all.size();
    return fresh;
}

} // namespace e2e
