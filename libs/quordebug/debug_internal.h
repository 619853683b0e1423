// Test access to the state of the diagnostics' fallbacks. Not part of the
// diagnostics' interface: only the tests of the diagnostics include this.
#pragma once

#include "quor/debug.h"

// Back to the state of a freshly started process: the four entry points and
// the header's formatter unbound, the options not read (the table freed), the
// string keeper empty with its counter at 0, no partial line, every
// allocation allowed, and the timestamp and pid channels not looked up yet.
void quor_dbg_test_reset(void);
// Lets the next `after` allocations of the fallbacks succeed and makes every
// one after them fail (the keeper's copies, the copy of the option string, the
// option table); -1 lets all succeed again.
void quor_dbg_test_fail_allocations(int after);

unsigned char quor_dbg_test_default_flags(void);
int quor_dbg_test_option_count(void);     // -1 while the options are not read
int quor_dbg_test_option_capacity(void);  // entries the table has room for
const struct __quor_debug_channel *quor_dbg_test_options(void);
DWORD quor_dbg_test_partial_line_tid(void);
const char *quor_dbg_test_kept(int slot);  // slot 0 to 31 of the keeper
