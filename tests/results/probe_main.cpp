// The probe alone, as `tarvelrun --probe` runs it, for the tests.
#include "tools/tarvelrun/probe.h"

int main(int argc, char** argv) { return ProbeMain(argc, argv); }
