// Writing a result file (--json, the --report page) without touching
// anything but the file that was named.
#ifndef TARVEL_TOOLS_VERDICT_OUTPUT_H
#define TARVEL_TOOLS_VERDICT_OUTPUT_H

#include <string>

// Puts `text` in the file `path`:
// - a regular file, or a name that does not exist yet, is replaced whole:
//   the text goes into a new temporary file beside it (made with O_EXCL, so
//   nothing that waits at a name is followed) and is renamed over it; an
//   existing file keeps its permission bits, a new one gets 0666 less the
//   umask;
// - a symbolic link is written through: the file it points to is replaced
//   as above, in the target's folder; a link to nothing is refused;
// - a character device or a FIFO (/dev/null, /dev/stdout, a pipe) is
//   written directly, never replaced; a FIFO without a reader and one that
//   takes nothing for 10 seconds are failures, not waits;
// - anything else (a directory, a block device, a socket) is refused.
// True, or false with `why` set to "cannot write PATH: reason".
bool WriteResultFile(const std::string& path, const std::string& text, std::string* why);

// Before the run: whether WriteResultFile(path) could write there, so that
// a run is not made whose results have nowhere to go. A missing folder, a
// file where a folder is needed, a directory, a link to nothing, a FIFO
// without a reader and anything WriteResultFile refuses are refused. A FIFO
// with a reader is kept open (close-on-exec) until this program exits, so
// that its reader does not see the end of the file before the results.
// True, or false with `why` set to "cannot write PATH: reason".
bool CheckResultFile(const std::string& path, std::string* why);
// The same for --report DIR: DIR (made when missing, its parent must be a
// folder) and DIR/report.html.
bool CheckReportFolder(const std::string& dir, std::string* why);

#endif
