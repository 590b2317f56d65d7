// --report DIR: DIR/report.html, one self-contained page of the run: the
// settings, the table and the verdict, and two plots drawn by gnuplot as
// SVG and embedded in the page: cycles per second of every copy over time,
// and every sign of broken locking on a time line per workstation, both
// from the per-second readings of the running screens.
#ifndef TARVEL_TOOLS_VERDICT_REPORT_H
#define TARVEL_TOOLS_VERDICT_REPORT_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/verdict/run.h"

// gnuplot's working files, (name, text), the script plots.gp among them.
using PlotFiles = std::vector<std::pair<std::string, std::string>>;
// Draws the plots for a report in `dir`: gnuplot run on the files, which
// writes rates.svg and signs.svg, given back ("" where one was not
// written). False with `why` set when they could not be drawn. Running a
// program is the caller's: tools/tarvelrun/plots.cpp.
using DrawPlots = std::function<bool(const std::string& dir, const PlotFiles& files, std::string& rates,
                                     std::string& signs, std::string& why)>;

// Makes DIR if it is missing and writes DIR/report.html. Without the plots
// (no gnuplot, no `draw`) the page is still written, saying they are
// missing and why; the result is then false with that reason in `error`
// too.
bool WriteRunReport(const RunResult& run, const std::string& dir, const DrawPlots& draw, std::string* error);
// How that reason begins: the page itself was written.
inline constexpr const char kReportWithoutPlots[] = "the report has no plots: ";

// What the plots are drawn from, as gnuplot reads it (the report's own
// working files; tests look at it here).
struct PlotData {
    std::string rates;  // a block per copy with readings; a blank line where a second has none
    int rateBlocks = 0;
    std::vector<std::string> withoutReadings;  // the legend's note for each copy left out of the rates
    std::string names;                         // "ROW NAME" per workstation and probe
    std::vector<std::string> signs;            // "T ROW" points, one list per kind of sign
    int rows = 0;
    double x0 = 0, x1 = 0;
};
PlotData MakePlotData(const RunResult& run);

#endif
