// What the diagnostics' core takes from the binding above it: a way to find
// the native layer's own entry point of a name. The core itself stands on host
// calls alone, so that everything, the platform included, may log through it.
#pragma once

#include "quor/debug.h"

typedef void (*quor_dbg_entry)(void);
// The native layer's entry point of that name, or NULL (the fallback is used).
typedef quor_dbg_entry (*quor_dbg_native_lookup)(const char *name);

// Until a lookup is registered, every entry point writes through its fallback
// and binds nothing; from then on each binds on its next use.
void quor_dbg_set_native_lookup(quor_dbg_native_lookup lookup);
