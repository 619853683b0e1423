// Placeholder until the launcher is written.
#include "vantle.h"

int wmain(int, WCHAR **) { return 0; }
