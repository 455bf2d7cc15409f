#include "cli_capture.h"

CapturedDisplay::CapturedDisplay() : out_(tmpfile()), err_(tmpfile()), display_(new CLI_Display(out_, err_)) {}

CapturedDisplay::~CapturedDisplay()
{
    delete display_;
    fclose(out_);
    fclose(err_);
}
