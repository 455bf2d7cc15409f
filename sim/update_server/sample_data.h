// A sample data directory for the update-server stand-in.
#ifndef ZT_SIM_SAMPLE_DATA_H
#define ZT_SIM_SAMPLE_DATA_H

#include <string>

// Writes the sample into dir (created when missing) and prints what it made.
// Returns false, after saying why on standard error, when it cannot.
bool MakeSampleData(const std::string& dir);

#endif
