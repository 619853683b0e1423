// The probe: a host program of the tests' own that records what it received and
// then ends as it is told. It is controlled by the environment only, so that its
// arguments stay exactly what the launcher passed:
//   QUOR_PROBE_OUT=path      write the report to path (replacing it)
//   QUOR_PROBE_PRINT=text    write text to standard output (and to stderr with
//                            QUOR_PROBE_PRINT_ERR=text)
//   QUOR_PROBE_READ=1        read standard input to its end, report it as "input"
//   QUOR_PROBE_SLEEP_MS=n    sleep n milliseconds before ending
//   QUOR_PROBE_CHILD=1       start a grandchild that sleeps 30 s; its pid is reported
//   QUOR_PROBE_SIGNAL=n      end by signal n
//   QUOR_PROBE_EXIT=n        exit with status n (default 0)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

struct probe_report {
    std::vector<std::string> argv;           // exactly as received, argv[0] included
    std::string cwd;                         // getcwd()
    long pid = 0, ppid = 0, pgid = 0, sid = 0;
    int nice = 0;                            // getpriority(PRIO_PROCESS, 0)
    bool stdin_tty = false;                  // isatty(0)
    std::string stdin_id;                    // "dev:ino" of descriptor 0, "" when closed
    std::string stdout_id, stderr_id;        // the same for 1 and 2
    std::string tty;                         // ttyname of the controlling terminal, "" when none
    std::vector<int> fds;                    // open descriptors, ascending
    std::map<std::string, std::string> env;  // the environment
    std::string input;                       // what was read with QUOR_PROBE_READ
    long grandchild = 0;                     // pid started with QUOR_PROBE_CHILD
    std::vector<int> ignored_signals;        // signals whose disposition is SIG_IGN
    std::vector<int> blocked_signals;        // signals in the signal mask
};

// Reads a report written by the probe; nullopt when there is none.
std::optional<probe_report> read_probe_report(const std::string &path);

// "dev:ino" of an open descriptor of the calling process, as the probe writes it.
std::string descriptor_id(int fd);

}  // namespace quor::test
