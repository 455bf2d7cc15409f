/*
 * Starts the update-server program as a child whose standard output is a pipe, then reads the one
 * "listening on URL" line it prints within ten seconds. From that line it keeps the URL and the
 * port after the URL's last colon, and it keeps the child's PID so that Stop and the destructor
 * can end it.
 */
#include "update_server_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "child_process.h"
#include "update_server_data.h"

UpdateServerProcess::UpdateServerProcess(const std::string& program, const std::string& data, const std::string& log,
                                         const std::vector<std::string>& extra, const std::string& err_path)
{
    ChildCommand command;
    command.argv = {program, "--port", "0", "--data", data, "--log", log};
    command.argv.insert(command.argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    command.out = ChildStream::Fd(fds[1]);
    if (!err_path.empty())
        command.err = ChildStream::File(err_path);
    std::string error;
    pid_ = ChildProcess_Start(command, &error);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error(error);
    }

    // The first line of standard output names the URL: "listening on URL".
    std::string line = ChildProcess_ReadLine(fds[0], ChildClock::now() + std::chrono::seconds(10));
    close(fds[0]);
    const std::string prefix = "listening on ";
    size_t end = line.find('\n');
    size_t colon = line.rfind(':', end);
    if (line.rfind(prefix, 0) != 0 || end == std::string::npos || colon == std::string::npos) {
        // A constructor that throws never runs the destructor, so the child is stopped here or it
        // would be left running.
        Stop();
        std::string message = "zt-update-server did not start: [" + line + "]";
        if (!err_path.empty())
            message += " " + UpdateServerData::ReadWholeFile(err_path).value_or("");
        throw std::runtime_error(message);
    }
    url_ = line.substr(prefix.size(), end - prefix.size());
    port_ = atoi(line.c_str() + colon + 1);
}

UpdateServerProcess::~UpdateServerProcess() { Stop(); }

int UpdateServerProcess::Stop()
{
    int status = ChildProcess_Stop(pid_, std::chrono::seconds(5));
    pid_ = -1;
    return status;
}
