// The defaults the console programs offer at their path prompts. The run
// driver erases them with one backspace per character before it types its
// own paths, so both take them from here.
#ifndef TARVEL_CONSOLE_DEFAULTS_H
#define TARVEL_CONSOLE_DEFAULTS_H

inline constexpr char kDefaultLogFile[] = "C:\\TARVEL.LOG";
inline constexpr char kDefaultTestFile[] = "LOCKTST.LCK";
// The ID prompt, which the driver also waits for; its number is ID_MAX.
inline constexpr char kIdPrompt[] = "Enter ID string (up to 30 characters):";

#endif
