// The lines a host's side of the run writes about itself, "tarvelrun-TAG"
// with words after it: the remote command line's PID, the connection's home
// folder, the check's findings. The words that write them and the reading of
// them both come from here, so that a tag cannot be spelt two ways.
#ifndef TARVEL_TOOLS_TARVELRUN_REMOTE_H
#define TARVEL_TOOLS_TARVELRUN_REMOTE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

enum RemoteTag {
    RT_PID,        // "tarvelrun-pid N": the remote command line's own PID
    RT_HOME,       // "tarvelrun-home HOME PID": the connection's first line
    RT_DISPLAY,    // "tarvelrun-display :N": a display the host's sessions already have
    RT_NOMKDIR,    // the folder for --install could not be made
    RT_LOGS,       // the log folder could not be made
    RT_MISSING,    // "tarvelrun-missing PROGRAM"
    RT_NOTRUN,     // "tarvelrun-notrun PROGRAM": there, but it does not run
    RT_NOWINE,     // "tarvelrun-nowine PROGRAM"
    RT_NOSCRIPT,   // "tarvelrun-noscript PROGRAM": no user script beside TarvelW
    RT_NOXDOTOOL,  // "tarvelrun-noxdotool PROGRAM"
    RT_RUNS,       // "tarvelrun-runs PROGRAM"
    RT_NOFOLDER,   // "tarvelrun-nofolder FOLDER": a test path's folder is missing
};

// "tarvelrun-pid": the word a remote shell echoes for `tag`.
std::string RemoteWord(RemoteTag tag);

struct RemoteLine {
    RemoteTag tag = RT_PID;
    std::string rest;  // the words after the tag and its blank, without the line end
    size_t at = 0;     // where its line starts in the text
    size_t next = 0;   // just past its '\n'
};
// One line (without its '\n'; a '\r' before it is dropped) as a remote
// line: false when it does not start with a known tag followed by a blank
// or its end.
bool ParseRemoteLine(const std::string& line, RemoteLine& out);
// Every remote line of `text` whose '\n' has come, in order: a line still
// arriving is left for the next look.
std::vector<RemoteLine> RemoteLines(const std::string& text);
// The first of them with `tag`; false when none has come whole.
bool FirstRemoteLine(const std::string& text, RemoteTag tag, RemoteLine& out);
// The PID a remote command line says first, once its whole line has come;
// -1 before, or when it is not a whole positive number.
pid_t PidSaid(const std::string& output);

#endif
