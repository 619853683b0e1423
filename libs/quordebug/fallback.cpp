// The diagnostics' entry points and their fallbacks: each entry point binds
// itself on first use to the host's native layer when it exports that entry
// point (found through the binding the program registers, binding.cpp), and to
// the fallback here otherwise. The fallbacks write headers and messages to
// standard error, keep rendered strings alive in a ring, and look channel
// flags up in the option table read once from QUORDEBUG.
//
// Everything here runs before anything else of the program may be set up, and
// inside any failing operation of the platform, which logs through it: so it
// stands on host calls alone (the C library and the kernel's), never on the
// platform it serves.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core.h"
#include "debug_internal.h"
#include "quor/terminal_text.h"

QUOR_DEFINE_DEBUG_CHANNEL(timestamp);
QUOR_DEFINE_DEBUG_CHANNEL(pid);

typedef int (*header_func)(enum __quor_debug_class, struct __quor_debug_channel *, const char *);
typedef int (*output_func)(const char *);
typedef unsigned char (*get_channel_flags_func)(struct __quor_debug_channel *);
typedef const char *(*strdup_func)(const char *);
typedef int (*vsnprintf_func)(char *, size_t, const char *, va_list);

static const char *const debug_classes[] = {"fixme", "err", "warn", "trace"};

static header_func p__quor_dbg_header;
static output_func p__quor_dbg_output;
static get_channel_flags_func p__quor_dbg_get_channel_flags;
static strdup_func p__quor_dbg_strdup;
static vsnprintf_func p__vsnprintf;  // formats the parts of the fallback header

static unsigned char default_flags = (1 << __QUOR_DBCL_FIXME) | (1 << __QUOR_DBCL_ERR);
static int nb_debug_options = -1;
static struct __quor_debug_channel *debug_options;
static int options_size;

static DWORD partial_line_tid;
static char *list[32];
static unsigned pos;

static quor_dbg_native_lookup native_lookup;
// Set while this thread runs the lookup: the platform calls it makes may log,
// and those messages go to the fallbacks instead of binding again.
static thread_local bool binding_now;

static int allocations_left = -1;  // test hook: -1 = every allocation may succeed

static_assert(sizeof(struct __quor_debug_channel) == 16, "option entries are 16 bytes");

enum { header_size = 200, max_name = sizeof(((struct __quor_debug_channel *)nullptr)->name) - 1 };

// What the keeper hands out when it could not copy: a text that lives forever,
// so that the message using it is still written safely.
static const char keeper_failed[] = "(no memory)";

// ---------------------------------------------------------------- binding

void quor_dbg_set_native_lookup(quor_dbg_native_lookup lookup)
{
    __atomic_store_n(&native_lookup, lookup, __ATOMIC_RELEASE);
}

// Binds *func to the native layer's export of that name, or to def. Racing
// threads store the same value, so the exchange needs no further care.
template <typename F> static F load_func(F *func, const char *name, F def)
{
    quor_dbg_native_lookup lookup = __atomic_load_n(&native_lookup, __ATOMIC_ACQUIRE);
    if (!lookup || binding_now)
        return def;
    binding_now = true;
    // From the type-erased function pointer to the entry point's own type.
    quor_dbg_entry proc = lookup(name);
    binding_now = false;
    F bound = proc ? reinterpret_cast<F>(proc) : def;
    (void)__atomic_exchange_n(func, bound, __ATOMIC_SEQ_CST);
    return bound;
}

template <typename F> static F bound_func(F *func, const char *name, F def)
{
    F f = __atomic_load_n(func, __ATOMIC_ACQUIRE);
    return f ? f : load_func(func, name, def);
}

// ---------------------------------------------------------------- options

static bool allocation_allowed(void)
{
    if (allocations_left < 0)
        return true;
    if (allocations_left == 0)
        return false;
    allocations_left--;
    return true;
}

static char *copy_text(const char *str) { return allocation_allowed() ? strdup(str) : nullptr; }

// Makes room for one more entry; false when the table cannot grow, and then
// it keeps its old size and contents.
static bool grow_options(void)
{
    if (options_size > INT_MAX / 2)
        return false;
    int new_size = options_size * 2 > 16 ? options_size * 2 : 16;
    size_t bytes = size_t(new_size) * sizeof(*debug_options);
    void *table = nullptr;
    if (allocation_allowed())
        table = realloc(debug_options, bytes);
    if (!table)
        return false;
    debug_options = static_cast<struct __quor_debug_channel *>(table);
    options_size = new_size;
    return true;
}

static void add_option(const char *name, unsigned char set, unsigned char clear)
{
    size_t len = strlen(name);
    if (len > max_name)
        return;

    int low = 0, high = nb_debug_options - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int res = strcmp(name, debug_options[mid].name);
        if (!res) {
            debug_options[mid].flags = (debug_options[mid].flags & ~clear) | set;
            return;
        }
        if (res < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }

    // An option that finds no room is dropped; the others still apply.
    if (nb_debug_options >= options_size && !grow_options())
        return;
    memmove(&debug_options[low + 1], &debug_options[low],
            size_t(nb_debug_options - low) * sizeof(*debug_options));
    memset(debug_options[low].name, 0, sizeof(debug_options[low].name));
    memcpy(debug_options[low].name, name, len);
    debug_options[low].flags = (default_flags & ~clear) | set;
    nb_debug_options++;
}

static void parse_options(const char *str)
{
    char *options = copy_text(str);
    if (!options)
        return;

    char *next = options;
    while (next) {
        char *opt = next;
        next = strchr(opt, ',');
        if (next)
            *next++ = 0;

        char *p = opt + strcspn(opt, "+-");
        if (!*p)
            p = opt;  // neither sign: the whole item is a channel name

        unsigned char set, clear;
        if (p > opt) {
            size_t prefix = size_t(p - opt);
            int cls = 0;
            while (cls < 4 && (strlen(debug_classes[cls]) != prefix || memcmp(opt, debug_classes[cls], prefix)))
                cls++;
            if (cls == 4)
                continue;
            set = *p == '+' ? (unsigned char)(1 << cls) : 0;
            clear = *p == '+' ? 0 : (unsigned char)(1 << cls);
        } else {
            set = *p == '-' ? 0 : 0xff;
            clear = *p == '-' ? 0xff : 0;
        }
        if (*p == '+' || *p == '-')
            p++;
        if (!*p)
            continue;

        if (!strcmp(p, "all"))
            default_flags = (default_flags & ~clear) | set;
        else
            add_option(p, set, clear);
    }
    free(options);
}

static void init_options(void)
{
    nb_debug_options = 0;
    if (const char *value = getenv("QUORDEBUG"))
        parse_options(value);
}

// ---------------------------------------------------------------- fallbacks

static unsigned char fallback__quor_dbg_get_channel_flags(struct __quor_debug_channel *channel)
{
    if (nb_debug_options == -1)
        init_options();

    int low = 0, high = nb_debug_options - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int res = strcmp(channel->name, debug_options[mid].name);
        if (!res)
            return debug_options[mid].flags;
        if (res < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    // Without an entry the default is final, so the message sites may rely on
    // the cached byte from now on.
    if (channel->flags & (1 << __QUOR_DBCL_INIT))
        channel->flags = default_flags;
    return default_flags;
}

static bool trace_on(struct __quor_debug_channel *channel)
{
    return (channel->flags & (1 << __QUOR_DBCL_TRACE)) &&
           (__quor_dbg_get_channel_flags(channel) & (1 << __QUOR_DBCL_TRACE));
}

// Milliseconds since boot, as the platform's tick count gives them: the
// boot-time clock keeps counting while the machine sleeps.
static DWORD tick_count(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return DWORD(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

// Not cached: a forked child's thread must not report its parent's id.
static DWORD thread_id(void) { return DWORD(gettid()); }

static int header_vsnprintf(char *buf, size_t count, const char *format, va_list args)
{
    return vsnprintf(buf, count, format, args);
}

// Appends one formatted part to the header, cut to the room left. The header
// keeps its last byte for the terminator whichever way the formatter
// truncates (the platform's way leaves the room full and unterminated).
static void __attribute__((format(printf, 3, 4))) append(char *header, size_t *len, const char *format, ...)
{
    size_t room = header_size - *len;
    if (room <= 1)
        return;
    // Without a native layer the C runtime formats the header.
    vsnprintf_func format_part = bound_func(&p__vsnprintf, "_vsnprintf", header_vsnprintf);
    va_list args;
    va_start(args, format);
    int n = format_part(header + *len, room, format, args);
    va_end(args);
    header[header_size - 1] = 0;
    if (n >= 0 && size_t(n) < room)
        *len += size_t(n);
    else
        *len += strlen(header + *len);
}

static int fallback__quor_dbg_header(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
                                     const char *function)
{
    if (unsigned(cls) > __QUOR_DBCL_INIT || !(__quor_dbg_get_channel_flags(channel) & (1 << cls)))
        return -1;
    // The message continues this thread's unfinished line.
    if (__atomic_load_n(&partial_line_tid, __ATOMIC_RELAXED) == thread_id())
        return 0;

    char header[header_size] = {};
    size_t len = 0;
    if (trace_on(&__quor_dbch_timestamp)) {
        DWORD ticks = tick_count();
        append(header, &len, "%3u.%03u:", ticks / 1000, ticks % 1000);
    }
    if (trace_on(&__quor_dbch_pid))
        append(header, &len, "%04x:", unsigned(getpid()));
    append(header, &len, "%04x:", thread_id());
    if (function && cls < 4)
        append(header, &len, "%s:%s:%s ", debug_classes[cls], channel->name, function);
    return int(fwrite(header, 1, len, stderr));
}

// A message on a terminal shows the control characters it carries (host paths
// and names put in with %s) escaped, its line ends excepted; into a file or a
// pipe it goes byte for byte.
static int write_for_terminal(const char *str, size_t len)
{
    char chunk[512];
    size_t fill = 0, written = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(str);
    for (size_t i = 0; i < len;) {
        size_t used;
        fill += quor_terminal_char(s + i, len - i, true, &used, chunk + fill);
        i += used;
        if (fill > sizeof(chunk) - 4 || i == len) {
            written += fwrite(chunk, 1, fill, stderr);
            fill = 0;
        }
    }
    return int(written);
}

static int fallback__quor_dbg_output(const char *str)
{
    size_t len = strlen(str);
    if (!len)
        return 0;
    __atomic_exchange_n(&partial_line_tid, str[len - 1] == '\n' ? 0 : thread_id(), __ATOMIC_SEQ_CST);
    // isatty sets errno when it says no; the caller may be about to read it.
    int saved_errno = errno;
    bool terminal = isatty(fileno(stderr));
    errno = saved_errno;
    if (terminal)
        return write_for_terminal(str, len);
    return int(fwrite(str, 1, len, stderr));
}

static const char *fallback__quor_dbg_strdup(const char *str)
{
    char *ret = copy_text(str);
    // The counter may wrap; its low five bits still pick a slot.
    unsigned idx = __atomic_add_fetch(&pos, 1, __ATOMIC_SEQ_CST) & 31;
    free(__atomic_exchange_n(&list[idx], ret, __ATOMIC_SEQ_CST));
    return ret ? ret : keeper_failed;
}

// ---------------------------------------------------------------- entry points

extern "C" int __quor_dbg_header(enum __quor_debug_class cls, struct __quor_debug_channel *channel,
                                 const char *function)
{
    return bound_func(&p__quor_dbg_header, "__quor_dbg_header", fallback__quor_dbg_header)(cls, channel, function);
}

extern "C" int __quor_dbg_output(const char *str)
{
    return bound_func(&p__quor_dbg_output, "__quor_dbg_output", fallback__quor_dbg_output)(str);
}

extern "C" unsigned char __quor_dbg_get_channel_flags(struct __quor_debug_channel *channel)
{
    return bound_func(&p__quor_dbg_get_channel_flags, "__quor_dbg_get_channel_flags",
                      fallback__quor_dbg_get_channel_flags)(channel);
}

extern "C" const char *__quor_dbg_strdup(const char *str)
{
    return bound_func(&p__quor_dbg_strdup, "__quor_dbg_strdup", fallback__quor_dbg_strdup)(str);
}

// ---------------------------------------------------------------- test access

void quor_dbg_test_reset(void)
{
    p__quor_dbg_header = nullptr;
    p__quor_dbg_output = nullptr;
    p__quor_dbg_get_channel_flags = nullptr;
    p__quor_dbg_strdup = nullptr;
    p__vsnprintf = nullptr;
    default_flags = (1 << __QUOR_DBCL_FIXME) | (1 << __QUOR_DBCL_ERR);
    nb_debug_options = -1;
    free(debug_options);
    debug_options = nullptr;
    options_size = 0;
    partial_line_tid = 0;
    for (char *&slot : list) {
        free(slot);
        slot = nullptr;
    }
    pos = 0;
    allocations_left = -1;
    __quor_dbch_timestamp.flags = 0xff;
    __quor_dbch_pid.flags = 0xff;
}

void quor_dbg_test_fail_allocations(int after) { allocations_left = after; }
unsigned char quor_dbg_test_default_flags(void) { return default_flags; }
int quor_dbg_test_option_count(void) { return nb_debug_options; }
int quor_dbg_test_option_capacity(void) { return options_size; }
const struct __quor_debug_channel *quor_dbg_test_options(void) { return debug_options; }
DWORD quor_dbg_test_partial_line_tid(void) { return partial_line_tid; }
const char *quor_dbg_test_kept(int slot) { return slot >= 0 && slot < 32 ? list[slot] : nullptr; }
