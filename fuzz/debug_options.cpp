// The debug option string: QUORDEBUG set to any bytes and read as a process
// reads it, on the first flag lookup. Afterwards the option table must be
// sorted with distinct names of 1 to 14 characters, within its capacity, and
// hold exactly the flags that an independent reading of the items gives, as
// must the default flags.
//
// When the input goes on after a NUL byte, the byte after it is the number of
// allocations the diagnostics may make before every further one fails: then
// items that find no room are dropped, and the table must still be sorted,
// well-formed and hold only names the items gave.
//
// Input: the value of QUORDEBUG (up to the first NUL byte), then optionally
// the NUL and the allocation count.
#include <cstring>
#include <map>
#include <string>

#include "debug_internal.h"
#include "fuzz_input.h"

using namespace quor;

QUOR_DEFINE_DEBUG_CHANNEL(fuzzed);

// The model: items left to right, entries made with the default flags of
// their moment.
struct model {
    unsigned char default_flags = 0x03;
    std::map<std::string, unsigned char> entries;

    explicit model(const std::string &value)
    {
        static const char *const classes[] = {"fixme", "err", "warn", "trace"};
        for (const std::string &item : fuzz::split(value, ',')) {
            size_t sign = item.find_first_of("+-");
            unsigned char set, clear;
            std::string name;
            if (sign != std::string::npos && sign > 0) {
                std::string prefix = item.substr(0, sign);
                int cls = -1;
                for (int c = 0; c < 4; c++)
                    if (prefix == classes[c])
                        cls = c;
                if (cls < 0)
                    continue;
                set = item[sign] == '+' ? (unsigned char)(1 << cls) : 0;
                clear = item[sign] == '-' ? (unsigned char)(1 << cls) : 0;
                name = item.substr(sign + 1);
            } else if (sign == 0) {
                set = item[0] == '+' ? 0xFF : 0;
                clear = item[0] == '-' ? 0xFF : 0;
                name = item.substr(1);
            } else {
                set = 0xFF;
                clear = 0;
                name = item;
            }
            if (name.empty())
                continue;
            if (name == "all") {
                default_flags = (unsigned char)((default_flags & ~clear) | set);
                continue;
            }
            if (name.size() > 14)
                continue;
            auto it = entries.find(name);
            unsigned char base = it == entries.end() ? default_flags : it->second;
            entries[name] = (unsigned char)((base & ~clear) | set);
        }
    }
};

// One environment block of our own, rewritten for each run: setenv would keep
// every value ever set.
static char env_block[1 << 16] = "QUORDEBUG=";
static const size_t env_prefix = strlen("QUORDEBUG=");

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    putenv(env_block);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string value(fuzz::bytes(data, size));
    size_t nul = value.find('\0');
    int allocations = nul != std::string::npos && nul + 1 < value.size() ? uint8_t(value[nul + 1]) : -1;
    value = value.substr(0, nul);
    if (value.size() >= sizeof(env_block) - env_prefix)
        return 0;
    memcpy(env_block + env_prefix, value.c_str(), value.size() + 1);

    quor_dbg_test_reset();
    quor_dbg_test_fail_allocations(allocations);
    __quor_dbch_fuzzed.flags = 0xff;
    unsigned char flags = __quor_dbg_get_channel_flags(&__quor_dbch_fuzzed);

    model m(value);
    int count = quor_dbg_test_option_count();
    int capacity = quor_dbg_test_option_capacity();
    const struct __quor_debug_channel *table = quor_dbg_test_options();
    FUZZ_CHECK(count >= 0 && count <= capacity);
    FUZZ_CHECK(count == 0 || table);
    bool complete = allocations < 0;
    if (complete) {
        FUZZ_CHECK(size_t(count) == m.entries.size());
        FUZZ_CHECK(quor_dbg_test_default_flags() == m.default_flags);
    }

    auto it = m.entries.begin();
    for (int i = 0; i < count; i++) {
        const char *name = table[i].name;
        size_t len = strnlen(name, sizeof(table[i].name));
        FUZZ_CHECK(len >= 1 && len <= 14);
        if (i > 0)
            FUZZ_CHECK(strcmp(table[i - 1].name, name) < 0);
        if (complete) {
            // std::map orders by unsigned bytes, as strcmp does.
            FUZZ_CHECK(it->first == name);
            FUZZ_CHECK(it->second == table[i].flags);
            it++;
        } else {
            FUZZ_CHECK(m.entries.count(name));
        }
    }

    // The lookup itself: the entry of the channel's name, or the defaults.
    if (complete) {
        auto own = m.entries.find("fuzzed");
        FUZZ_CHECK(flags == (own != m.entries.end() ? own->second : m.default_flags));
    }
    quor_dbg_test_fail_allocations(-1);
    return 0;
}
