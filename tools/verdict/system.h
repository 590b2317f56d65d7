// What the verdict needs of the system it runs on, and nothing more: a
// log's bytes and which file they came from, whether a name is a file,
// folders for the report, the time of day. One file of these calls for
// each system (system_posix.cpp, system_win32.cpp); the result files are
// written through output.h, in the same files. Paths are UTF-8.
#ifndef TARVEL_TOOLS_VERDICT_SYSTEM_H
#define TARVEL_TOOLS_VERDICT_SYSTEM_H

#include <string>

// Which file a name led to, so that one file named twice is told: its
// device and inode (Windows: its volume's serial number and file index).
struct FileKey {
    unsigned long long volume = 0, file = 0;
    bool operator==(const FileKey& o) const { return volume == o.volume && file == o.file; }
};

// The whole of the file `path` into `text`, and which file it is; false
// with `why` set to the system's reason when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, FileKey& key, std::string* why);
// Something (a file, a folder) is at `path`.
bool PathExists(const std::string& path);
// `path` names the file or device that standard output writes to.
bool IsStandardOutput(const std::string& path);
// DIR, made when it is missing; false with `why` set ("cannot make the
// report folder DIR: reason", "DIR is not a folder").
bool MakeFolder(const std::string& dir, std::string* why);
// Now, in UTC, to the second: "YYYY-MM-DDTHH:MM:SSZ", "" when not known.
std::string UtcNow();

#endif
