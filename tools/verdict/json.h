// --json FILE: the whole run as one JSON document, for scripts and
// monitoring. The layout is written down in tools/tarvelrun/RESULTS.md;
// keys are added, and one is renamed only with a rise of formatVersion,
// the old key kept beside it for that layout.
#ifndef TARVEL_TOOLS_VERDICT_JSON_H
#define TARVEL_TOOLS_VERDICT_JSON_H

#include <string>

#include "tools/verdict/run.h"

// The document, pretty-printed, ending in a newline.
std::string RunJson(const RunResult& run);

// Writes RunJson(run) to `path` (through a temporary file beside it, so a
// reader never sees half a document). False with a one-line reason.
bool WriteRunJson(const RunResult& run, const std::string& path, std::string* error);

#endif
