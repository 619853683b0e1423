// Placeholder entry points until the fallbacks and binding are written.
#include <cstring>

#include "quor/debug.h"

int __quor_dbg_header(enum __quor_debug_class cls, struct __quor_debug_channel *channel, const char *function)
{
    // -1 makes quor_dbg_vlog drop the message before formatting it.
    if (!(channel->flags & (1 << cls)))
        return -1;
    // Null when the format began with 0x01; the message then gets no prefix.
    if (function)
        fprintf(stderr, "%04x:%s:%s:%s ", GetCurrentThreadId(), "?", channel->name, function);
    return 0;
}
int __quor_dbg_output(const char *str) { return (int)fwrite(str, 1, strlen(str), stderr); }
unsigned char __quor_dbg_get_channel_flags(struct __quor_debug_channel *) { return 3; }
const char *__quor_dbg_strdup(const char *str) { return strdup(str); }
