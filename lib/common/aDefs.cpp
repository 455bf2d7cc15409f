#include "aDefs.h"

// One name per model code. All names have the same length, so none is a
// prefix of another: BIRD files are matched to a model by prefix.
const char* aDefs_GetModelName(uint8_t code)
{
    switch (code) {
    case 4: return "ZT-RTR-04";
    case 5: return "ZT-RTR-05";
    case 13: return "ZT-HUB-13";
    case 14: return "ZT-ANA-14";
    case 15: return "ZT-ANA-15";
    case 16: return "ZT-DIO-16";
    case 17: return "ZT-DIO-17";
    case 18: return "ZT-RLY-18";
    case 19: return "ZT-RLY-19";
    case 20: return "ZT-PWR-20";
    case 21: return "ZT-PWR-21";
    case 22: return "ZT-TMP-22";
    case 23: return "ZT-SER-23";
    case 24: return "ZT-MOT-24";
    case 25: return "ZT-CNT-25";
    case 26: return "ZT-BRG-26";
    case 27: return "ZT-MON-27";
    default: return "Unknown";
    }
}
