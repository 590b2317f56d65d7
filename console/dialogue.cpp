// The five start-up questions. Keys come from ReadKey and go back to the
// screen through EchoChar; prompts and bells go to standard output, which
// is flushed before every key is read so that the two streams reach the
// terminal in the order they were produced.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/defaults.h"
#include "engine/engine.h"
#include "platform/services.h"

enum { KEY_BACKSPACE = 8, KEY_LINEFEED = 10, KEY_ENTER = 13 };

static int NextKey(void) {
    (void)fflush(stdout);  // a screen that cannot be written has no one to tell
    return ReadKey();
}

void EditLine(char* text, int maximum) {
    printf("%s", text);
    int position = (int)strlen(text);
    for (;;) {
        int key = NextKey();
        if (key == KEY_BACKSPACE) {
            // The character stays on the screen; the next one overwrites it.
            if (position > 0) {
                EchoChar(KEY_BACKSPACE);
                position--;
            } else {
                printf("\a");
            }
        } else if (key == KEY_ENTER || key == KEY_LINEFEED) {
            // Terminating here cuts off whatever is left of the default.
            if (position > 0) {
                text[position] = 0;
                break;
            }
            printf("\a");
        } else if (position < maximum) {
            text[position++] = (char)key;
            EchoChar(key);
        } else {
            printf("\a");
        }
    }
    printf("\n");
}

static void AskPath(char* path, const char* which, const char* fallback) {
    printf("\nPlease enter the FULL pathname for the %s file\n", which);
    printf("or press <ENTER> to accept the default.\n> ");
    memcpy(path, fallback, strlen(fallback) + 1);  // a default of a few characters
    EditLine(path, 255);
}

void AskLogFile(char* path) { AskPath(path, "LOG", kDefaultLogFile); }

void AskTestFile(char* path) { AskPath(path, "TEST", kDefaultTestFile); }

// The default letter already shows under the cursor, so Enter echoes
// nothing; a typed answer overwrites it as typed.
static void AskYesNo(int32_t* flag, const char* prompt, int32_t fallback) {
    printf("%s", prompt);
    for (;;) {
        int key = NextKey();
        if (key == 'y' || key == 'Y') {
            EchoChar(key);
            *flag = 1;
            break;
        }
        if (key == 'n' || key == 'N') {
            EchoChar(key);
            *flag = 0;
            break;
        }
        if (key == KEY_ENTER || key == KEY_LINEFEED) {
            *flag = fallback;
            break;
        }
        printf("\a");
    }
    printf("\n");
}

void AskSecondLocks(int32_t* flag) { AskYesNo(flag, "\nDo you want to test second locks? [y/n] y\b", 1); }

void AskRandomErrors(int32_t* flag) { AskYesNo(flag, "\nDo you want to force random errors? [y/n] n\b", 0); }

char* GetSignatureId(void) {
    static char copy[sizeof workstatID];
    if (workstatID[0] == 0) {
        printf("%s", kIdPrompt);
        printf("______________________________");
        printf("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
        printf("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b");
        // The prefix is part of the signature but is not shown while typing.
        memcpy(workstatID, program->idPrefix, strlen(program->idPrefix) + 1);
        EditLine(workstatID + strlen(workstatID), ID_MAX);
    }
    memcpy(copy, workstatID, sizeof copy);
    return copy;
}
