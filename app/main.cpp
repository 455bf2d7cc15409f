#include <cstdio>

#include "aVersion.h"

int main()
{
    printf("Updater (device library %s)\n", aVersion_GetString());
    return 0;
}
