// TarvelW's entry: the system's start-up code, which reads no argument.
#include "windows/tarvelw.h"

int main() { return TarvelWMain(); }
