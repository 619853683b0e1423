// Running programs for the tests: fork, exec, feed input, collect both output
// streams without deadlock, and kill what overruns its time.
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs programs under a time limit with their standard streams on pipes, and gives tests scratch
// folders and small file helpers. run builds the environment with make_env, forks, and lets one
// poll loop feed the input and collect both outputs; the child is reaped after that loop, and its
// raw wait status is what exited, code and signal decode. A cache folder shared by the started
// programs is made during static initialisation and removed when the process that made it exits.
extern char **environ;

namespace quor::test {

bool result::exited() const { return WIFEXITED(status); }
// Exit codes run from 0 to 255, so -1 cannot be mistaken for one.
int result::code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int result::signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::string vantle_path() { return std::string(QUOR_BIN_DIR) + "/vantle"; }
std::string probe_path() { return std::string(QUOR_BIN_DIR) + "/quor-probe"; }

// The cache folder of every program a test starts, unless the test names its
// own: programs of the launcher keep a folder index there, and a test must
// never write the real user's cache. Set for this process too, so that
// children started by other means inherit it.
static const std::string &test_cache_home()
{
    // The lambda runs once, at the first call; later calls return the same path.
    static const std::string home = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quor-test-cache-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        setenv("XDG_CACHE_HOME", tmpl.c_str(), 1);
        // Removed by the process that made it, not by a forked child ending.
        static struct remover {
            std::string path;
            pid_t owner;
            ~remover()
            {
                std::error_code ec;
                if (getpid() == owner)
                    std::filesystem::remove_all(path, ec);
            }
        } r{tmpl, getpid()};
        return tmpl;
    }();
    return home;
}
// Initialising this constant makes the folder and sets the variable even in a test program that
// never calls run.
static const bool cache_home_set = !test_cache_home().empty();

static std::vector<std::string> make_env(const options &opt)
{
    (void)cache_home_set;
    // The map keeps one value for each name, so an entry of opt.env replaces the inherited one
    // instead of standing beside it.
    std::map<std::string, std::string> vars;
    if (!opt.clear_env) {
        for (char **e = environ; *e; e++) {
            const char *eq = strchr(*e, '=');
            if (eq)
                vars[std::string(*e, size_t(eq - *e))] = eq + 1;
        }
    }
    for (const auto &[name, value] : opt.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    // Applies chiefly with clear_env, since the variable is otherwise inherited from this process.
    // A test that unsets it by nullopt is left without it.
    if (!opt.env.count("XDG_CACHE_HOME") && !vars.count("XDG_CACHE_HOME"))
        vars["XDG_CACHE_HOME"] = test_cache_home();
    std::vector<std::string> env;
    for (const auto &[name, value] : vars)
        env.push_back(name + "=" + value);
    return env;
}

result run(const std::vector<std::string> &argv, const options &opt)
{
    int in[2], out[2], err[2];
    // The child's copies of these ends vanish at exec, while the duplicates that dup2 makes on 0,
    // 1 and 2 stay open, as dup2 does not carry the flag over.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env = make_env(opt);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // This comes before exec, so a relative path in argv[0] is resolved against cwd. A failed
        // chdir shows as exit code 126 and a failed exec as 127.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        if (strchr(cargv[0], '/'))
            execve(cargv[0], cargv.data(), cenv.data());
        else
            execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // As long as the parent held the write ends of the outputs, their reads would never report end
    // of file and the loop would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    result r;
    size_t written = 0;
    int in_fd = in[1];
    if (opt.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // poll promises room for some bytes, not for all. A blocking write of long input could
        // stall here while the program is itself stalled on output that nobody reads.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeout_ms);
    bool out_open = true, err_open = true, killed = false;
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        // Closed streams are left out of fds, so positions shift from round to round; -1 marks a
        // stream that is not polled in this one.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            if (!killed) {
                kill(pid, SIGKILL);
                killed = true;
            }
            left = 1000;
            // After the kill the loop gets another second at a time to collect what is still in
            // the pipes.
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        }
        int rc = poll(fds, n, (int)left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0 && killed)
            break;  // a grandchild holds the pipes open
        char buf[65536];
        // Any event counts, not just POLLIN: a hang-up arrives without data, and the read that
        // then returns 0 is what marks the stream closed.
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t got = read(out[0], buf, sizeof(buf));
            if (got > 0) r.out.append(buf, got); else out_open = false;
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t got = read(err[0], buf, sizeof(buf));
            if (got > 0) r.err.append(buf, got); else err_open = false;
        }
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t put = write(in_fd, opt.input.data() + written, opt.input.size() - written);
            if (put > 0) written += put;
            if (put < 0 || written == opt.input.size()) {
                // Closing the pipe is what gives the program its end of input.
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out[0]);
    close(err[0]);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

temp_dir::temp_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "quor-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // Restore permissions that a test took away, so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry needs rights on its folder, not on the entry, so only directories are
        // changed. The iterator descends after this body, so a locked folder is open by then.
        // Links are skipped because chmod would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name, const std::string &content, int mode) const
{
    std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
    }
    // Set explicitly because the umask may have narrowed the mode at creation, and after writing
    // so that a read-only mode does no harm.
    chmod(p.c_str(), mode);
    return p;
}

std::string temp_dir::dir(const std::string &name) const
{
    std::string p = path + "/" + name;
    std::filesystem::create_directories(p);
    return p;
}

bool wait_until(const std::function<bool()> &done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last question catches a condition that came true during the final sleep, and makes ms =
    // 0 ask exactly once.
    return done();
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return s.str();
}

}  // namespace quor::test
