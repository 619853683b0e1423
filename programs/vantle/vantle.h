// The launcher's shared declarations: the launch request and its phases.
#pragma once

#include "windows.h"
#include "wcrt.h"
