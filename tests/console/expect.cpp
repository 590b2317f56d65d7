/*
 * Builds the exact screen and log texts expected from the console programs, and reduces real logs
 * to something comparable. Real output holds times that differ from run to run, so Normalise swaps
 * them for the same "#" that the expected texts already carry, and for "<ts>". CountEventLines
 * normalises the log itself, while LastLogCounters reads the raw text. The builders and the
 * counter parser walk the same label list, so they agree on spelling and order.
 */
#include "tests/console/expect.h"

#include <iterator>
#include <regex>
#include <sstream>

#include "tests/support/report_labels.h"

const ConsoleFlavour tarvelD = {"TarvelD", TARVELD_EXE, "TarvelD v1.10 Revision 13 ", "DOS"};
const ConsoleFlavour tarvelO = {"TarvelO", TARVELO_EXE, "TarvelO v1.10 Revision 2 ", "OS2"};

void PrintTo(const ConsoleFlavour& f, std::ostream* os) { *os << f.name; }

// Filled during static initialisation, so static initialisers in other source files can't rely on
// it.
const std::vector<std::string> reportLabels(std::begin(reportLabelTexts), std::end(reportLabelTexts));

std::string Banner(const ConsoleFlavour& f) {
    return std::string("\nOrvesta file lock tester: ") + f.identity +
           "\n\nCopyright (c) 2026 the Tarvel developers.\nFree to use, copy and share.\n";
}

static long ValueOf(const std::map<std::string, long>& counters, const std::string& label) {
    auto it = counters.find(label);
    return it == counters.end() ? 0 : it->second;
}

std::string FinalScreen(const std::string& signature, const std::map<std::string, long>& counters,
                        const std::string& beforeGoodbye) {
    std::string s = "\nLock testing has ended. \n\n";
    s += "Signature: \"" + signature + "\"\t\t\tElapsed time # minutes \n";
    for (const std::string& label : reportLabels)
        s += label + std::to_string(ValueOf(counters, label)) + " \n";
    return s + beforeGoodbye + "\nHave a nice day!!!!! \n";
}

std::string LogTroubleLine(const std::string& typedPath, const std::string& reason) {
    return "\n*** Cannot write the log file " + typedPath + ": " + reason + "\n";
}

std::string FinalLogBlock(const std::string& signature, const std::map<std::string, long>& counters) {
    // Unlike the screen's lines, these carry no trailing blank, and an empty line closes the
    // block.
    std::string s = "\nSignature: \"" + signature + "\"\nElapsed time # minutes\n";
    for (const std::string& label : reportLabels)
        s += label + std::to_string(ValueOf(counters, label)) + "\n";
    return s + "\n";
}

std::string Normalise(const std::string& text) {
    // Three characters of blanks or digits must come before the point or further digits: "  0.25"
    // and "1234.50" match, a bare "0.25" does not and stays as it is.
    static const std::regex elapsed("Elapsed time [ 0-9]{3}[0-9]*\\.[0-9]{2} minutes");
    // The line break before a stamp is captured and put back as $1, so lines stay separate.
    static const std::regex stamp(
        "(^|\n)(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} ");
    std::string s = std::regex_replace(text, elapsed, "Elapsed time # minutes");
    return std::regex_replace(s, stamp, "$1<ts> ");
}

std::map<std::string, long> LastLogCounters(const std::string& log) {
    std::map<std::string, long> counters;
    // A log can hold several blocks; the search from the end picks the newest. Without one the map
    // stays empty.
    size_t block = log.rfind("\nSignature: \"");
    if (block == std::string::npos) return counters;
    std::istringstream lines(log.substr(block));
    std::string line;
    while (std::getline(lines, line)) {
        for (const std::string& label : reportLabels) {
            // A line that is only a label is skipped, because std::stol throws when it finds no
            // number.
            if (line.compare(0, label.size(), label) == 0 && line.size() > label.size())
                counters[label] = std::stol(line.substr(label.size()));
        }
    }
    return counters;
}

int CountEventLines(const std::string& log, const std::string& text) {
    std::istringstream lines(Normalise(log));
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        if (line == "<ts> " + text) n++;
    return n;
}
