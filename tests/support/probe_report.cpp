// Reading the probe's report (format described at the top of tests/probe/probe.cpp).
#include "probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quor::test {

namespace {

// Turns escapes back into raw bytes, so a value holding a newline can still sit on one report
// line. A character with no case of its own stands for itself, which makes a doubled backslash
// one.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that ends the string has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
            // Here i is on the 'x', so both digits must exist at i + 1 and i + 2: "\xff" gives the
            // single byte 0xff.
            if (i + 2 < s.size()) {
                out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace

std::optional<probe_report> read_probe_report(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // Only a file that cannot be opened gives nullopt; an empty one gives a report of default
    // values.
    if (!f)
        return std::nullopt;
    probe_report r;
    std::string line;
    while (std::getline(f, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        // Cut at the first space, before unescaping, so later spaces stay in the value; "argv "
        // yields an empty argument that still counts.
        std::string key = line.substr(0, sp), value = unescape(line.substr(sp + 1));
        auto number = [&] { return std::strtol(value.c_str(), nullptr, 10); };
        // Repeated argv, fd, ignored and blocked lines append in file order; unknown keys are
        // skipped.
        if (key == "argv") r.argv.push_back(value);
        else if (key == "cwd") r.cwd = value;
        else if (key == "pid") r.pid = number();
        else if (key == "ppid") r.ppid = number();
        else if (key == "pgid") r.pgid = number();
        else if (key == "sid") r.sid = number();
        else if (key == "nice") r.nice = int(number());
        else if (key == "stdin_tty") r.stdin_tty = value == "1";
        else if (key == "stdin_id") r.stdin_id = value;
        else if (key == "stdout_id") r.stdout_id = value;
        else if (key == "stderr_id") r.stderr_id = value;
        else if (key == "tty") r.tty = value;
        else if (key == "fd") r.fds.push_back(int(number()));
        else if (key == "ignored") r.ignored_signals.push_back(int(number()));
        else if (key == "blocked") r.blocked_signals.push_back(int(number()));
        else if (key == "input") r.input = value;
        else if (key == "grandchild") r.grandchild = number();
        else if (key == "env") {
            // The first '=' ends the name: "A=b=c" stores "b=c" under A.
            size_t eq = value.find('=');
            if (eq != std::string::npos)
                r.env[value.substr(0, eq)] = value.substr(eq + 1);
        }
    }
    return r;
}

std::string descriptor_id(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

}  // namespace quor::test
