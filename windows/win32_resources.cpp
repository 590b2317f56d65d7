// On Windows the dialogs, menu and strings are the program's own resources,
// linked in by windres and found by the system itself: the start-up is
// handed an empty table.
#include "windows/tarvelw.h"

const Win16Resources tarvelwResources = {0};
