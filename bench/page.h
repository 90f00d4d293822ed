// The performance page: what scripts/bench.sh collected, made into
// docs/PERFORMANCE.md and the data and gnuplot script of its plot.
#pragma once

// Reads the results folder RESULTS (the layout is described at the top of
// page.cpp), writes DOCS/PERFORMANCE.md, and RESULTS/plot/ with the plot's
// data and RESULTS/plot/turn_latency.gp, which draws DOCS/turn_latency.png.
// 0 when the page was written, 1 when it could not be.
int WritePage(const char* results, const char* docs);
