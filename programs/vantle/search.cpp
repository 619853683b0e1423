// Placeholder until the program search is written.
#include "vantle.h"

BOOL search_path(LPCWSTR, LPWSTR *) { return FALSE; }
