// Splitting a command line into arguments, the way the platform's programs do:
//   - blanks and tabs separate arguments; outside quotes a run of them is one gap;
//   - a double quote starts or ends a quoted part, where blanks and tabs are
//     ordinary characters; quoted and unquoted parts join into one argument, and
//     an argument made of an empty quoted part ("") is an empty argument;
//   - 2n backslashes before a double quote give n backslashes, and the quote
//     starts or ends a quoted part; 2n+1 backslashes before a double quote give
//     n backslashes and a literal quote; backslashes elsewhere are literal;
//   - inside a quoted part, two double quotes in a row give one literal quote and
//     the part goes on. (Outside, "" is an empty quoted part.) This is the rule
//     of the current C runtimes; a quoting that escapes every quote as \" never
//     produces "" inside quotes, so both readings agree on its output.
// Every argument, the first one too, follows the same rules.
#include "kernel_internal.h"

namespace quor::kernel {

std::vector<std::u16string> split_command_line(std::u16string_view line)
{
    std::vector<std::u16string> args;
    size_t i = 0, n = line.size();
    auto blank = [&](size_t k) { return line[k] == u' ' || line[k] == u'\t'; };
    for (;;) {
        while (i < n && blank(i))
            i++;
        if (i == n)
            break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !blank(i))) {
            char16_t c = line[i];
            if (c == u'\\') {
                size_t run = 0;
                while (i < n && line[i] == u'\\') {
                    run++;
                    i++;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(run / 2, u'\\');
                    if (run % 2) {
                        arg += u'"';
                        i++;
                    }
                    // An even run leaves the quote to toggle below.
                } else {
                    arg.append(run, u'\\');
                }
            } else if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    i++;
                }
            } else {
                arg += c;
                i++;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::u16string quote_argument(std::u16string_view arg)
{
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos)
        return std::u16string(arg);
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            backslashes++;
            continue;
        }
        quoted.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, u'\\');
    return quoted + u"\"";
}

}  // namespace quor::kernel
