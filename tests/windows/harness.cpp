/*
 * Runs TarvelW in a forked child against a list of scripted steps, and builds and picks apart the
 * log text that tests compare. StartUp supplies the opening steps and RunTarvelW plays them and
 * reads the files the child left in its directory. FinalBlock makes the expected end of a log and
 * FinalBlockOf cuts out the actual one, both in the same form, so that a test can compare them
 * directly.
 */
#include "tests/windows/harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/reference_file.h"
#include "windows/tarvelw.h"
#include "tests/support/log_text.h"

// A file that cannot be opened reads as "", so a run that left no log gives an empty string rather
// than an error.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReferenceBytes(const std::string& version) { return ReferenceFileWithVersion(version); }

TarvelWRun RunTarvelW(const TempDir& dir, const std::vector<HeadlessStep>& steps, int idleLimitSeconds) {
    std::string transcriptPath = dir.File("transcript");
    // Anything still buffered would be copied into the child by fork and written a second time by
    // the child's own flush.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(120);  // a child that hangs in real time ends; the test then fails
        if (chdir(dir.path.c_str()) != 0) _exit(98);
        if (freopen("stderr.txt", "w", stderr) == nullptr) _exit(98);
        FILE* transcript = fopen(transcriptPath.c_str(), "w");
        // The script has to be in place before TarvelWMain starts, since the program runs on it.
        HeadlessScript(steps.data(), static_cast<int>(steps.size()), transcript, idleLimitSeconds);
        int status = TarvelWMain();
        // _exit skips the exit handlers inherited from the test program, but it also leaves stdio
        // buffers unwritten; without this flush the end of the transcript could be lost.
        fflush(nullptr);
        _exit(status);
    }
    TarvelWRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, such as the alarm's, leaves run.status at its initial -1.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    std::istringstream lines(ReadBytes(transcriptPath));
    std::string line;
    while (std::getline(lines, line)) run.transcript.push_back(line);
    run.log = LogText(ReadBytes(dir.File("Tarvel.log")));
    run.errors = ReadBytes(dir.File("stderr.txt"));
    return run;
}

// Only the blanks and colons at fixed places are checked, not the words or digits. The stamp fills
// columns 0 to 23 and its blank column 24, so the text starts at 25. A line holding a stamp and
// nothing after it is kept whole.
std::vector<std::string> LogLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // "Tue Dec 22 12:43:05 2026 " begins every event line.
        bool stamped = line.size() > 25 && line[3] == ' ' && line[7] == ' ' && line[10] == ' ' &&
                       line[13] == ':' && line[16] == ':' && line[19] == ' ' && line[24] == ' ';
        out.push_back(stamped ? line.substr(25) : line);
    }
    return out;
}

// The first column is the name callers use, the second the exact text in the log, padding
// included. The rows must stand in the order of the log's lines, because FinalBlock walks them
// from top to bottom.
static const char* const labels[20][2] = {
    {"loopCount", "Number of loops                   = "},
    {"repairFileError", "Number of file repair errors      = "},
    {"lockContention", "Number of lock contentions        = "},
    {"spinLock", "Number of spin locks              = "},
    {"secondLockError", "Number of passing 2nd locks       = "},
    {"forcedLockError", "Number of forced lock failures    = "},
    {"unlockError", "Number of unlock errors           = "},
    {"spinUnLock", "Number of spin unlocks            = "},
    {"unexpectedSignature", "Number of unexpected signatures   = "},
    {"forcedSignatureError", "Number of forced signature errors = "},
    {"misplacedSignature", "Number of misplaced signatures    = "},
    {"seekError", "Number of seek errors             = "},
    {"seekLocationError", "Number of seek location errors    = "},
    {"writeError", "Number of write errors            = "},
    {"signatureWriteFailed", "  ... while writing signature         = "},
    {"restoreWriteFailed", "  ... while restoring original data   = "},
    {"writeSizeError", "Number of write size errors       = "},
    {"readError", "Number of read errors             = "},
    {"readSizeError", "Number of read size errors        = "},
    {"readbackCheckError", "Number of readback verify errors  = "},
};

// Gives 25 lines: three at the head, 20 counters and two at the end. A name that is not in the
// table is ignored, and if one is given twice the later value counts.
std::vector<std::string> FinalBlock(const std::string& signature,
                                    const std::vector<std::pair<std::string, long>>& counters) {
    std::vector<std::string> block = {"", "Signature: \"" + signature + "\"", "Elapsed time *"};
    for (const auto& label : labels) {
        long value = 0;
        for (const auto& c : counters)
            if (c.first == label[0]) value = c.second;
        block.push_back(std::string(label[1]) + std::to_string(value));
    }
    block.push_back("");
    block.push_back("TarvelW v1.10 Revision 1 END");
    return block;
}

std::vector<std::string> FinalBlockOf(const std::string& log) {
    // The match begins at the newline before "Signature", so the first line read is empty, like
    // the first entry of FinalBlock. The block then runs to the end of the log, so any extra text
    // after the end line makes a comparison fail.
    size_t at = log.find("\nSignature: \"");
    if (at == std::string::npos) return {};
    std::vector<std::string> block;
    std::istringstream lines(log.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
        // The elapsed time differs from run to run, so the line is reduced to the fixed form
        // FinalBlock uses.
        if (line.rfind("Elapsed time ", 0) == 0) line = "Elapsed time *";
        block.push_back(line);
    }
    return block;
}

// The steps follow the order in which the dialogs come up. `id` is stored as a pointer, not
// copied, so the caller's string must outlive the steps.
std::vector<HeadlessStep> StartUp(const char* id, bool secondLock, bool randomErrors, bool testFileExists) {
    std::vector<HeadlessStep> steps = {
        {HL_PRESS, "AboutBox", IDOK, nullptr, nullptr},
        {HL_CHOOSE, "Lock File Path", 0, "", nullptr},
    };
    // Creating a file brings up a question, answered here with 1. An existing test file raises
    // none, so the step is left out; the log file's question is answered in either case.
    if (!testFileExists) steps.push_back({HL_ANSWER, nullptr, 1, nullptr, nullptr});
    steps.push_back({HL_CHOOSE, "Log File Path", 0, "", nullptr});
    steps.push_back({HL_ANSWER, nullptr, 1, nullptr, nullptr});
    steps.push_back({HL_TYPE, "OptionsBox", IDC_WORKSTATION, id, nullptr});
    if (secondLock) steps.push_back({HL_TICK, "OptionsBox", IDC_SECONDLOCK, nullptr, nullptr});
    if (randomErrors) steps.push_back({HL_TICK, "OptionsBox", IDC_RANDOMERRORS, nullptr, nullptr});
    steps.push_back({HL_PRESS, "OptionsBox", IDOK, nullptr, nullptr});
    return steps;
}
