// What every benchmark under bench/ shares with scripts/bench:
//
// Figures. Each figure with a target (and any other worth a line in the
// table) is printed once on standard output, on a line of its own:
//
//   FIGURE <name> measured=<number> unit=<unit> target=<op><number>
//
// <name> has no spaces (program.figure, e.g. download.wall_ratio_12MiB);
// <op> is one of <= < >= > =; "target=none" marks a figure shown without a
// target. A figure printed more than once (repetitions) counts as the median
// of its values. BenchFigure prints such a line.
//
// Quick runs. With ZT_BENCH_QUICK set (to anything but "" or "0") a benchmark
// runs each of its measurements briefly, a few iterations, so that CI can
// see it still builds and runs; its figures then mean nothing.
// BenchIterations and BenchSeconds pick the numbers for either kind of run.
#ifndef ZT_BENCH_FIGURES_H
#define ZT_BENCH_FIGURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

inline bool BenchQuick()
{
    const char* quick = getenv("ZT_BENCH_QUICK");
    return quick && *quick && strcmp(quick, "0") != 0;
}

inline int64_t BenchIterations(int64_t normal, int64_t quick = 1)
{
    return BenchQuick() ? quick : normal;
}

inline double BenchSeconds(double normal, double quick)
{
    return BenchQuick() ? quick : normal;
}

// target: "<=1.1", ">=1e6", "none", ...
inline void BenchFigure(const char* name, double measured, const char* unit, const char* target)
{
    printf("FIGURE %s measured=%.6g unit=%s target=%s\n", name, measured, unit, target);
    fflush(stdout);
}

inline double BenchMedian(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

#endif
