// The five start-up questions of TarvelD and TarvelO as the screen shows
// them, and what a user types at each to start a test with given settings.
// Every test that starts a console program types through here, so the
// questions and their keys are written once.
#ifndef TARVEL_TESTS_SUPPORT_CONSOLE_ANSWERS_H
#define TARVEL_TESTS_SUPPORT_CONSOLE_ANSWERS_H

#include <string>
#include <vector>

// Byte for byte, up to where the cursor waits for the answer.
inline const std::string secondLockPrompt = "\nDo you want to test second locks? [y/n] y\b";
inline const std::string randomErrorPrompt = "\nDo you want to force random errors? [y/n] n\b";
inline const std::string logPrompt =  // with the default shown
    "\nPlease enter the FULL pathname for the LOG file\n"
    "or press <ENTER> to accept the default.\n> C:\\TARVEL.LOG";
inline const std::string testPrompt =  // with the default shown
    "\nPlease enter the FULL pathname for the TEST file\n"
    "or press <ENTER> to accept the default.\n> LOCKTST.LCK";
inline const std::string idPrompt =  // with the underline and the 30 backspaces
    "Enter ID string (up to 30 characters):" + std::string(30, '_') + std::string(30, '\b');

struct ConsoleSettings {
    bool secondLocks = true;
    bool forceErrors = false;
    std::string logPath;   // empty: Enter keeps the default C:\TARVEL.LOG
    std::string testPath;  // empty: Enter keeps the default LOCKTST.LCK
    std::string id;        // the typed part of the ID, 1 to 30 characters
};

struct ConsoleAnswer {
    std::string prompt;  // wait for this on the screen
    std::string keys;    // then type this
};

// The five questions in the order they are asked. A setting equal to the
// default is answered with Enter; a path is typed over the default after
// backspacing over all of it.
inline std::vector<ConsoleAnswer> ConsoleAnswers(const ConsoleSettings& s) {
    auto path = [](const std::string& typed, size_t defaultLength) {
        return typed.empty() ? std::string("\r") : std::string(defaultLength, '\b') + typed + "\r";
    };
    return {
        {secondLockPrompt, s.secondLocks ? "\r" : "n"},
        {randomErrorPrompt, s.forceErrors ? "y" : "\r"},
        {logPrompt, path(s.logPath, 13)},
        {testPrompt, path(s.testPath, 11)},
        {idPrompt, s.id + "\r"},
    };
}

#endif
