// Log text as the programs write it, for the tests of the driver's readers:
// hex dumps, guard dumps, time-stamped lines.
#pragma once

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "log/log.h"
#include "tests/support/temp_dir.h"

// A dump as the log writes it: the log's own HexDump, into a file of its
// own, read back.
inline std::string Dump(const std::string& bytes) {
    TempDir dir("tarvel-dump");
    std::string path = dir.File("dump.log");
    LogSetup setup = {path.c_str(), "", "", "", "", "", 0, nullptr};
    LogInit(&setup);
    HexDump(bytes.data(), static_cast<int16_t>(bytes.size()));
    std::ifstream in(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const LogSetup none = {"", "", "", "", "", "", 0, nullptr};
    LogInit(&none);  // the path is gone with the folder
    return out;
}

// A guard dump around `read`: n + 1 pattern bytes each side.
inline std::string Guarded(std::string read, size_t n) {
    read.resize(n, 'q');
    std::string g;
    for (size_t i = 0; i < 3 * n + 2; i++) g += (char)((i + 32) % 256);
    g.replace(n + 1, n, read);
    return Dump(g);
}

inline std::string Line(const char* msg) { return std::string("Mon Jan 03 14:05:09 1994 ") + msg + "\n"; }

// A log line stamped `offset` seconds from now, as the programs stamp them.
inline std::string StampedLine(long offset, const char* msg) {
    time_t t = time(nullptr) + offset;
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", localtime(&t));
    return std::string(buf) + " " + msg + "\n";
}
