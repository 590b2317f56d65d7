// The report's plots, drawn by gnuplot in a child process of the run.
#ifndef TARVEL_TOOLS_TARVELRUN_PLOTS_H
#define TARVEL_TOOLS_TARVELRUN_PLOTS_H

#include <string>

#include "tools/verdict/judge.h"
#include "tools/verdict/report.h"

// The files in a working folder of their own in `dir`, gnuplot run there
// for at most 30 seconds, its SVG files read back; the folder removed
// again whatever happened. A DrawPlots.
bool DrawWithGnuplot(const std::string& dir, const PlotFiles& files, std::string& rates, std::string& signs,
                     std::string& why);
// How tarvelrun tells its results: under its own name, with these plots.
Teller RunTeller();

#endif
