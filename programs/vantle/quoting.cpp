// The parameter string: the arguments after the target joined into one string,
// each quoted so that the receiver's usual splitting (blanks and tabs separate,
// double quotes group, a backslash escapes only a double quote) gives back the
// same arguments.
#include <cstdlib>

#include "vantle.h"

LPWSTR build_command_line(WCHAR **wargv)
{
    WCHAR **arg;
    size_t len = 1;

    // Worst case per argument: every character escaped, two quotes, a blank.
    for (arg = wargv; *arg; arg++)
        len += 2 * wcslen(*arg) + 3;

    LPWSTR ret = (LPWSTR)malloc(len * sizeof(WCHAR));
    if (!ret)
        return NULL;

    LPWSTR p = ret;
    for (arg = wargv; *arg; arg++) {
        const WCHAR *a = *arg;
        BOOL has_space = !*a || wcschr(a, ' ') || wcschr(a, '\t');
        BOOL has_quote = wcschr(a, '"') != NULL;
        size_t bcount = 0;

        if (has_space)
            *p++ = '"';
        if (has_space || has_quote) {
            for (; *a; a++) {
                if (*a == '\\') {
                    bcount++;
                } else if (*a == '"') {
                    // k backslashes before a quote become 2k + 1.
                    for (size_t k = 0; k <= bcount; k++)
                        *p++ = '\\';
                    bcount = 0;
                } else {
                    bcount = 0;
                }
                *p++ = *a;
            }
        } else {
            while (*a)
                *p++ = *a++;
        }
        if (has_space) {
            // A run of backslashes at the end must not escape the closing quote.
            for (size_t k = 0; k < bcount; k++)
                *p++ = '\\';
            *p++ = '"';
        }
        *p++ = ' ';
    }
    if (p > ret)
        p--;
    *p = 0;
    return ret;
}
