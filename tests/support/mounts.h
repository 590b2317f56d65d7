// Whether a folder is a mount point now, as the kernel's mount table says.
#ifndef TARVEL_TESTS_SUPPORT_MOUNTS_H
#define TARVEL_TESTS_SUPPORT_MOUNTS_H

#include <fstream>
#include <sstream>
#include <string>

inline bool Mounted(const std::string& path) {
    std::ifstream all("/proc/self/mountinfo");
    std::string line;
    while (std::getline(all, line)) {
        std::istringstream f(line);
        std::string a, b, c, d, point;
        f >> a >> b >> c >> d >> point;
        if (point == path) return true;
    }
    return false;
}

#endif
