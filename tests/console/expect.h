// The screen and log texts the console programs must produce, byte for
// byte, and small helpers that take apart what they did produce.
#ifndef TARVEL_TESTS_CONSOLE_EXPECT_H
#define TARVEL_TESTS_CONSOLE_EXPECT_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/console_answers.h"
#include "tests/support/reference_file.h"

struct ConsoleFlavour {
    const char* name;      // for test names
    const char* exe;       // path of the built program
    const char* identity;  // token, version text and revision token together
    const char* prefix;    // workstation ID prefix
};

// Its name, in failure messages.
void PrintTo(const ConsoleFlavour& f, std::ostream* os);

extern const ConsoleFlavour tarvelD;
extern const ConsoleFlavour tarvelO;

// The 20 report labels, in report order, with their equals sign.
extern const std::vector<std::string> reportLabels;

// The banner; the five questions are in tests/support/console_answers.h.
std::string Banner(const ConsoleFlavour& f);

// The final screen from its first line to the goodbye; `counters` holds the
// values by label, missing ones are 0. The elapsed time is the marker "#".
// `beforeGoodbye` is what comes between the counters and the goodbye.
std::string FinalScreen(const std::string& signature, const std::map<std::string, long>& counters,
                        const std::string& beforeGoodbye = "");
// The line that tells the user that the log, as typed, cannot be written.
std::string LogTroubleLine(const std::string& typedPath, const std::string& reason);
// The log's statistics block, elapsed time "#".
std::string FinalLogBlock(const std::string& signature, const std::map<std::string, long>& counters);

// Replaces every elapsed time with "#" and every 24-character time stamp at
// the start of a line with "<ts>".
std::string Normalise(const std::string& text);

// Counters from the last statistics block in a log: label -> value.
std::map<std::string, long> LastLogCounters(const std::string& log);
// Number of lines of the log that, after the time stamp, read exactly `text`.
int CountEventLines(const std::string& log, const std::string& text);

#endif
