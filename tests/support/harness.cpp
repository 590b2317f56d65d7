/*
 * Puts the engine into a known state for a test and shows afterwards what it did. ResetEngineState
 * clears the shared globals and installs a descriptor, whose hooks append to recordedCalls, which
 * CallsOf then filters. The version warning hook also jumps out of the engine, so code that may
 * reach it has to run inside EndsInVersionWarning. ReadLog and LogLines read the file whose path
 * the reset put in gLogFileName.
 */
#include "tests/support/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "log/counters.h"
#include "log/log.h"
#include "tests/support/temp_dir.h"

const char TEST_COPYRIGHT[] = "Copyright (c) Test Maker 1994";
const char START_STAMP[] = "Mon Jan 03 14:05:09 1994";

std::vector<std::string> recordedCalls;

void RecordCall(const std::string& call) { recordedCalls.push_back(call); }

std::vector<std::string> CallsOf(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const std::string& call : recordedCalls) {
        // The name is the text before the first parenthesis, so "versionWarning()" is matched as
        // "versionWarning"; a call without one is matched whole.
        std::string name = call.substr(0, call.find('('));
        for (const char* wanted : names)
            if (name == wanted) out.push_back(call);
    }
    return out;
}

// Valid only while the EndsInVersionWarning that filled it is still running, which
// versionExitArmed tracks. There is one buffer and one flag, so those calls must not nest.
static jmp_buf versionExit;
static bool versionExitArmed;

static void VersionWarningHook(void) {
    RecordCall("versionWarning()");
    if (!versionExitArmed) {
        fprintf(stderr, "version warning outside EndsInVersionWarning\n");
        abort();
    }
    longjmp(versionExit, 1);
}

static void ValidationFailedHook(void) { RecordCall("validationFailed()"); }
static void RepaintWindowHook(void) { RecordCall("repaintWindow()"); }

const ProgramDescriptor consoleProgram = {
    "TarvelD ",        "v1.10 ",        "Revision 13 ",     "DOS",
    TEST_COPYRIGHT,    FLAVOUR_CONSOLE, VersionWarningHook, ValidationFailedHook,
    RepaintWindowHook,
};

const ProgramDescriptor windowedProgram = {
    "TarvelW",         "v1.10",          "Revision 1",       "WIN",
    TEST_COPYRIGHT,    FLAVOUR_WINDOWED, VersionWarningHook, ValidationFailedHook,
    RepaintWindowHook,
};

// The engine frames that the jump skips hold only plain arrays and integers,
// so nothing is left undestroyed.
bool EndsInVersionWarning(void (*body)(void* arg), void* arg) {
    versionExitArmed = true;
    // Returns 0 when the jump point is set, then 1 when the hook jumps back here, with the rest of
    // body skipped.
    if (setjmp(versionExit) != 0) {
        versionExitArmed = false;
        return true;
    }
    body(arg);
    versionExitArmed = false;
    return false;
}

void ResetEngineState(const ProgramDescriptor* descriptor) {
    // Every time the tests compare is in UTC: without it none would mean anything.
    if (setenv("TZ", "UTC", 1) != 0) abort();
    // setenv changes only the environment; this makes the C library's time conversions take up the
    // new zone.
    tzset();
    for (int32_t* counter : counterValue) *counter = 0;
    memset(windowText, 0, sizeof windowText);
    memset(errorText, 0, sizeof errorText);
    memset(workstatID, 0, sizeof workstatID);
    snprintf(workstatID, sizeof workstatID, "%sLAB1", descriptor->idPrefix);
    memset(gTestFileName, 0, sizeof gTestFileName);
    snprintf(gTestFileName, sizeof gTestFileName, "TEST.DAT");
    memset(gLogFileName, 0, sizeof gLogFileName);
    snprintf(gLogFileName, sizeof gLogFileName, "%s", TestLogPath());
    remove(TestLogPath());
    testSecondLock = 0;
    forceRandomErrors = 0;
    generateLockError = 0;
    generateSignatureError = 0;
    logWriteError = 0;
    logWriteFailed = NULL;
    InitializeFileData();
    SetProgram(descriptor);
    // Comes last so that nothing recorded during the reset itself shows up in the test's record.
    recordedCalls.clear();
}

const std::string& TestTempDir(void) {
    // Made at the first call, gone with the process.
    static TempDir dir("tarvel-eng");
    return dir.path;
}

const char* TestLogPath(void) {
    // Static, so the pointer handed out stays valid after the return; the text is not changed once
    // built.
    static std::string path;
    if (path.empty()) path = TestTempDir() + "/test.log";
    return path.c_str();
}

std::string ReadLog(void) {
    std::ifstream in(TestLogPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> LogLines(void) {
    std::vector<std::string> lines;
    std::string text = ReadLog();
    size_t at = 0;
    // "a\r\n\nb" gives "a", "" and "b": an empty line is kept, a last line needs no line feed, and
    // a final line feed adds no extra entry.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Through the real host layer a line ends in CR LF (text mode).
        size_t length = end - at;
        // An empty line has no character of its own to look at, and a carriage return at the very
        // end of the text, with no line feed after it, is kept.
        if (length > 0 && end < text.size() && text[end - 1] == '\r') --length;
        lines.push_back(text.substr(at, length));
        at = end + 1;
    }
    return lines;
}
