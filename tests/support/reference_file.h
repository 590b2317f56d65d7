// The test file as the programs write it, built here independently of the
// engine, for every test that makes or checks one: 26 records of 80 bytes
// (record k holds the bytes k + 32 to k + 111) and the version text, "v1.10 "
// from a console program (2086 bytes), "v1.10" from TarvelW (2085 bytes).
#ifndef TARVEL_TESTS_SUPPORT_REFERENCE_FILE_H
#define TARVEL_TESTS_SUPPORT_REFERENCE_FILE_H

#include <string>
#include <vector>

inline std::string ReferenceRecord(int k) {
    std::string record;
    for (int j = 0; j < 80; j++) record.push_back(static_cast<char>(k + j + 32));
    return record;
}

// The 26 records followed by `version`, which may be any text (a file of
// another version).
inline std::string ReferenceFileWithVersion(const std::string& version) {
    std::string bytes;
    for (int k = 0; k < 26; k++) bytes += ReferenceRecord(k);
    return bytes + version;
}

inline std::string ReferenceFile(bool windowed) {
    return ReferenceFileWithVersion(windowed ? "v1.10" : "v1.10 ");
}

// The same bytes for the scripted services' in-memory file.
inline std::vector<unsigned char> ReferenceFileBytes(bool windowed) {
    std::string bytes = ReferenceFile(windowed);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

#endif
