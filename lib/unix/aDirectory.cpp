#include "aDirectory.h"

const char* aDIR_PATH_SEP = "/";
