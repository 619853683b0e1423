// Placeholder until the Unix name translation is written.
#include "vantle.h"

LPWSTR get_dos_filename(LPCWSTR unix_file) { return _wcsdup(unix_file); }
LPWSTR get_parent_dir(LPCWSTR) { return _wcsdup(u""); }
