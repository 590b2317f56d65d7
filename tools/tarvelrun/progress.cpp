// The live line on the driver's terminal (nothing when its output is not one).
#include "tools/tarvelrun/driver.h"

void ShowProgress(bool) {}
