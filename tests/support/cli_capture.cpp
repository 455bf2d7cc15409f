#include "cli_capture.h"

#include "Log.h"

CapturedDisplay::CapturedDisplay() : out_(tmpfile()), err_(tmpfile()), display_(new CLI_Display(out_, err_)) {}

CapturedDisplay::~CapturedDisplay()
{
    delete display_;
    fclose(out_);
    fclose(err_);
}

std::string CapturedDisplay::Contents(FILE* file)
{
    fflush(file);
    long end = ftell(file);
    std::string text(end > 0 ? static_cast<size_t>(end) : 0, '\0');
    rewind(file);
    size_t got = fread(text.data(), 1, text.size(), file);
    text.resize(got);
    fseek(file, 0, SEEK_END);
    return text;
}

CapturedLog::CapturedLog() : file_(tmpfile()), previous_(Log::fh)
{
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::SetOutput(file_);
}

CapturedLog::~CapturedLog()
{
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::SetOutput(previous_);
    fclose(file_);
}

std::string CapturedLog::Text() const
{
    fflush(file_);
    long end = ftell(file_);
    std::string text(end > 0 ? static_cast<size_t>(end) : 0, '\0');
    rewind(file_);
    size_t got = fread(text.data(), 1, text.size(), file_);
    text.resize(got);
    fseek(file_, 0, SEEK_END);
    return text;
}
