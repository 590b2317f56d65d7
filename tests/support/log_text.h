// The programs store every line end of a log as a carriage return and a
// line feed, as text mode does on their systems. Tests compare a log's text
// with line feeds alone; each line end that is not CR LF fails the test that
// read it, so the bytes are still checked.
#pragma once

#include <gtest/gtest.h>

#include <string>

inline std::string LogText(const std::string& bytes, const std::string& what = "the log") {
    std::string text;
    text.reserve(bytes.size());
    int bare = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) bare++;
        text += bytes[i];
    }
    if (bare > 0) ADD_FAILURE() << what << " has " << bare << " line ends without a carriage return";
    return text;
}
