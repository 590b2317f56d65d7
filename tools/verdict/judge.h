// The verdict told: the table, --json and --report for a watched run and
// for logs judged alone (tarvelrun --judge LOG..., and the Windows judge),
// and the judging of logs itself.
#ifndef TARVEL_TOOLS_VERDICT_JUDGE_H
#define TARVEL_TOOLS_VERDICT_JUDGE_H

#include <string>
#include <vector>

#include "tools/verdict/report.h"
#include "tools/verdict/run.h"

// Who tells the results: its name before each of its messages on stderr,
// what comes before those about the logs it judges (the option that named
// them), and how the report's plots are drawn (empty: they are not, and
// the report says why).
struct Teller {
    const char* program = "tarvelrun";
    std::string judging = "--judge: ";
    DrawPlots draw;
};

// Every part of the verdict, in order; reads only the RunResult.
void Judge(RunResult& run);

// The table on stdout, then run.settings' --json and --report. What could
// not be written is said on stderr; a table that did not get out leaves
// the status as it is (its verdict is in the files). Returns the exit
// status: the run's, or at least EXIT_INCOMPLETE when the --json or
// --report file could not be written.
int TellResults(const RunResult& run, const Teller& t);
// Before anything starts: the --json and --report targets can be written
// (false: the problem said on stderr).
bool CheckResultTargets(const RunSettings& settings, const Teller& t);
// The logs (LOG, or LOG@N for its run N), judged as one run's copies with
// `settings`, and told; returns the exit status.
int JudgeLogs(const RunSettings& settings, const std::vector<std::string>& logs, const Teller& t);

#endif
