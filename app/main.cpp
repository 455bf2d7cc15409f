/*
 * Program entry that passes all arguments to _updater_main and returns its result.
 */
#include "CommandDispatch.h"

int main(int argc, char** argv)
{
    return _updater_main(argc, argv);
}
