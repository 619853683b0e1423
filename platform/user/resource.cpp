// LoadStringW: string resources of a module, read from the table that
// tools/rc/quor_rc compiles into the module as __quor_resources.
#include <bit>
#include <cstring>

#include "kernel/kernel_internal.h"
#include "quor/debug.h"
#include "winbase.h"
#include "winuser.h"

QUOR_DEFINE_DEBUG_CHANNEL(resource);
QUOR_DEFAULT_DEBUG_CHANNEL(resource);

// The table stores UTF-16LE, and LoadStringW with cchBufferMax 0 hands out a
// pointer into it as WCHAR text.
static_assert(std::endian::native == std::endian::little, "string table is little-endian");

namespace {

constexpr unsigned lang_en_us = 0x409;
constexpr unsigned lang_neutral = 0x000;

unsigned read16(const unsigned char *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
unsigned long read32(const unsigned char *p) { return read16(p) | (unsigned long)read16(p + 2) << 16; }

struct string_entry {
    const unsigned char *text;  // UTF-16LE, length units, then a 0 unit
    unsigned length;
};

// The entry for id: US English first, then a language-neutral one.
bool find_string(const unsigned char *table, UINT id, string_entry *found)
{
    if (memcmp(table, "QRS1", 4) != 0)
        return false;
    unsigned long count = read32(table + 4);
    const unsigned char *p = table + 8;
    bool have = false;
    for (unsigned long i = 0; i < count; i++) {
        unsigned long entry_id = read32(p);
        unsigned language = read16(p + 4);
        unsigned length = read16(p + 6);
        if (entry_id == id && (language == lang_en_us || (!have && language == lang_neutral))) {
            *found = {p + 8, length};
            have = true;
            if (language == lang_en_us)
                return true;
        }
        size_t size = 8 + (size_t(length) + 1) * 2;
        p += (size + 3) & ~size_t(3);
    }
    return have;
}

}  // namespace

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    TRACE("(%p, %u, %p, %d)\n", static_cast<void *>(hInstance), uID, static_cast<void *>(lpBuffer),
          cchBufferMax);
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!hInstance)
        hInstance = GetModuleHandleW(nullptr);
    auto *table = static_cast<const unsigned char *>(quor::kernel::module_symbol(hInstance, "__quor_resources"));
    if (!table) {
        WARN("module %p has no string table\n", static_cast<void *>(hInstance));
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        if (cchBufferMax > 0)
            lpBuffer[0] = 0;
        return 0;
    }
    // An empty text counts as absent, as an unused slot of a string table does.
    string_entry e;
    if (!find_string(table, uID, &e) || e.length == 0) {
        TRACE("no string %u\n", uID);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (cchBufferMax > 0)
            lpBuffer[0] = 0;
        return 0;
    }
    if (cchBufferMax == 0) {
        // The caller gets a read-only pointer to the text itself.
        const void *text = e.text;
        memcpy(static_cast<void *>(lpBuffer), &text, sizeof(text));
        return int(e.length);
    }
    size_t n = e.length < size_t(cchBufferMax - 1) ? e.length : size_t(cchBufferMax - 1);
    memcpy(lpBuffer, e.text, n * sizeof(WCHAR));
    lpBuffer[n] = 0;
    TRACE("string %u -> %s\n", uID, debugstr_w(lpBuffer));
    return int(n);
}
