// Runs a host program as a test would from a shell and captures what it did:
// standard output, standard error, and how it ended.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

struct result {
    int status = -1;          // raw wait status
    std::string out;          // standard output
    std::string err;          // standard error
    bool exited() const;      // ended by exit
    int code() const;         // exit code, -1 when not exited
    int signal() const;       // terminating signal, 0 when not signalled
};

struct options {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    bool clear_env = false;   // start from an empty environment (then env applies)
    std::string cwd;          // empty: the test's current directory
    std::string input;        // written to standard input, then closed
    int timeout_ms = 20000;   // the program is killed after this
};

// Runs argv[0] (a path, or a name looked up in PATH) with argv.
result run(const std::vector<std::string> &argv, const options &opt = {});

// Path of the built vantle and of the probe program.
std::string vantle_path();
std::string probe_path();

// A new empty directory under the system's temporary folder, removed by the
// destructor.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path;
    std::string file(const std::string &name, const std::string &content = "", int mode = 0644) const;
    std::string dir(const std::string &name) const;
};

std::string read_file(const std::string &path);

// Asks done() every 10 ms until it says yes or ms have passed; its last answer.
bool wait_until(const std::function<bool()> &done, int ms = 10000);

}  // namespace quor::test
