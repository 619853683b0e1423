// Host bytes shown on a terminal: a control character that came in with a
// name (or any other text the program did not write itself) is shown escaped,
// as ls shows it on a terminal, so that a file name cannot send the terminal a
// sequence of its own: a new window title, or worse. Written to a file or a
// pipe the bytes stay as they are; the caller decides which it writes to.
//
// The forms: \a \b \t \n \v \f \r for those controls, \ooo (the code in three
// octal digits) for the other controls of C0, for DEL and for those of C1
// (U+0080 to U+009F, CSI among them), and \ooo of the byte for a byte that is
// not part of valid UTF-8. No allocation and no host call: the diagnostics
// use it on their way to standard error.
#pragma once

#include <cstddef>

static inline size_t quor_terminal_escape(unsigned code, char out[4])
{
    static const char letters[] = "abtnvfr";  // codes 7 to 13
    out[0] = '\\';
    if (code >= 7 && code <= 13) {
        out[1] = letters[code - 7];
        return 2;
    }
    out[1] = char('0' + ((code >> 6) & 7));
    out[2] = char('0' + ((code >> 3) & 7));
    out[3] = char('0' + (code & 7));
    return 4;
}

// The next character of s[0..n) (n > 0) as a terminal may be given it: a
// printable UTF-8 character as it is, "\n" as it is when keep_newline (the
// line end of a message), everything else escaped. Writes at most 4 bytes to
// out and returns their count; *used is the number of bytes of s taken.
static inline size_t quor_terminal_char(const unsigned char *s, size_t n, bool keep_newline, size_t *used,
                                        char out[4])
{
    unsigned char b = s[0];
    *used = 1;
    if (b < 0x80) {
        if ((b < 0x20 && !(b == '\n' && keep_newline)) || b == 0x7f)
            return quor_terminal_escape(b, out);
        out[0] = char(b);
        return 1;
    }
    // The length of a valid sequence and the range of its second byte, which
    // excludes overlong forms, surrogates and codes beyond U+10FFFF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf)
        len = 2;
    else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0)
            lo = 0xa0;
        if (b == 0xed)
            hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0)
            lo = 0x90;
        if (b == 0xf4)
            hi = 0x8f;
    }
    bool valid = len && len <= n && s[1] >= lo && s[1] <= hi;
    for (size_t i = 2; valid && i < len; i++)
        valid = s[i] >= 0x80 && s[i] <= 0xbf;
    if (!valid)
        return quor_terminal_escape(b, out);
    *used = len;
    if (len == 2 && b == 0xc2 && s[1] <= 0x9f)
        return quor_terminal_escape(s[1], out);  // a C1 control
    for (size_t i = 0; i < len && i < 4; i++)  // len is 4 at most; said for the optimiser
        out[i] = char(s[i]);
    return len;
}

// A window title as the terminal's title sequence (OSC 2) may carry it: the
// control characters of C0 and DEL taken out of s[0..n) in place, since one
// could end the sequence and start any other. Returns the length left.
static inline size_t quor_terminal_title(char *s, size_t n)
{
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(s[i]) >= 0x20 && s[i] != 0x7f)
            s[kept++] = s[i];
    return kept;
}
