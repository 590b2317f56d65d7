// The data-coherence probes beside the copies: one per workstation.
#include "tools/tarvelrun/driver.h"

void StartProbes() {}
void StopProbes() {}
void CollectProbes(ProbeRun& out) { out.enabled = settings.probe; }
