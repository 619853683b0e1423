// The platform's API as the program sees it.
#pragma once

#include "windef.h"
#include "winbase.h"
#include "winuser.h"
#include "shellapi.h"
