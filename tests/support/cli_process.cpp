#include "cli_process.h"

#include <fcntl.h>
#include <unistd.h>

#include "update_server_data.h"

ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env, int timeout_ms)
{
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }

    ChildCommand command;
    command.argv = {path};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.extra_env = extra_env;
    command.out = ChildStream::Fd(out_pipe[1]);
    command.err = ChildStream::Fd(err_pipe[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(command, &error);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = error;
        return result;
    }
    return ChildProcess_Collect(pid, out_pipe[0], err_pipe[0],
                                ChildClock::now() + std::chrono::milliseconds(timeout_ms));
}

std::string ReadWholeFile(const std::string& path)
{
    return UpdateServerData::ReadWholeFile(path).value_or("");
}
