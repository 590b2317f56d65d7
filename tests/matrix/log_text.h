// Log text as the programs write it, for the tests of the driver's readers:
// hex dumps, guard dumps, time-stamped lines.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// A dump row by row as the log writes it.
inline std::string Dump(const std::string& bytes) {
    std::string out;
    for (size_t r = 0; r < bytes.size(); r += 16) {
        char line[80];
        int n = 0;
        for (int k = 0; k < 16; k++) {
            if (r + k < bytes.size())
                n += snprintf(line + n, sizeof line - n, "%02X ", (unsigned char)bytes[r + k]);
            else
                n += snprintf(line + n, sizeof line - n, "   ");
            if (k == 7) n += snprintf(line + n, sizeof line - n, "- ");
        }
        n += snprintf(line + n, sizeof line - n, "  \"");
        for (int k = 0; k < 16; k++) {
            unsigned char ch = r + k < bytes.size() ? (unsigned char)bytes[r + k] : ' ';
            line[n++] = r + k < bytes.size() && (ch < 32 || ch == 255) ? '.' : (char)ch;
        }
        line[n++] = '"';
        line[n] = 0;
        out += line;
        out += "\n";
    }
    return out + "\n";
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
