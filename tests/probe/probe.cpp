// quor-probe: the tests' child program. It records what it received (arguments,
// directory, ids, priority, descriptors, terminal, signals, environment) into a
// report file and then ends as the environment tells it (see probe.h). It is a
// plain host program: nothing of the platform layer is linked in, so what it
// reports is what the host really delivered.
//
// Report format, one item per line, "key value"; values are escaped so that any
// byte survives: "\\" "\n" "\r" "\t" and "\xHH" for the other control bytes and
// 0x7f; every other byte (non-ASCII and non-UTF-8 too) is written unchanged.
// Repeated keys (argv, fd, env, ignored, blocked) keep their order.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

std::string descriptor_id(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The controlling terminal's name, from tty_nr in /proc/self/stat; "" when none.
std::string controlling_tty()
{
    FILE *f = fopen("/proc/self/stat", "re");
    if (!f)
        return "";
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may contain anything up to the last ')'.
    char *p = strrchr(buf, ')');
    if (!p)
        return "";
    char state;
    int ppid, pgrp, session, tty_nr;
    if (sscanf(p + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty_nr) != 5 || tty_nr == 0)
        return "";
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == (dev_t)tty_nr) {
            if (const char *name = ttyname(fd))
                return name;
        }
    }
    unsigned major = ((unsigned)tty_nr >> 8) & 0xfff, minor = ((unsigned)tty_nr & 0xff) | (((unsigned)tty_nr >> 12) & 0xfff00);
    if (major >= 136 && major <= 143)
        return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    return "tty:" + std::to_string(major) + ":" + std::to_string(minor);
}

long env_number(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A grandchild that holds none of the probe's descriptors (so nobody waiting for
// the probe's output waits for it too) and sleeps 30 s.
pid_t start_grandchild()
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    for (int fd : open_descriptors())
        if (fd > 2)
            close(fd);
    sleep_ms(30000);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    // Snapshot before the probe opens anything of its own.
    std::vector<int> fds = open_descriptors();
    std::string stdin_id = descriptor_id(0), stdout_id = descriptor_id(1), stderr_id = descriptor_id(2);
    bool stdin_tty = isatty(0);

    std::string report;
    auto item = [&](const char *key, const std::string &value) {
        report += key;
        report += ' ';
        report += escape(value);
        report += '\n';
    };

    for (int i = 0; i < argc; i++)
        item("argv", argv[i]);
    char cwd[8192];
    item("cwd", getcwd(cwd, sizeof(cwd)) ? cwd : "");
    item("pid", std::to_string(getpid()));
    item("ppid", std::to_string(getppid()));
    item("pgid", std::to_string(getpgrp()));
    item("sid", std::to_string(getsid(0)));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    item("nice", std::to_string(errno ? 0 : nice));
    item("stdin_tty", stdin_tty ? "1" : "0");
    item("stdin_id", stdin_id);
    item("stdout_id", stdout_id);
    item("stderr_id", stderr_id);
    item("tty", controlling_tty());
    for (int fd : fds)
        item("fd", std::to_string(fd));
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            item("ignored", std::to_string(sig));
        if (sigismember(&blocked, sig) == 1)
            item("blocked", std::to_string(sig));
    }
    for (char **e = environ; *e; e++)
        item("env", *e);

    if (getenv("QUOR_PROBE_READ")) {
        std::string input;
        char buf[65536];
        for (;;) {
            ssize_t n = read(0, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            input.append(buf, size_t(n));
        }
        item("input", input);
    }
    if (getenv("QUOR_PROBE_CHILD")) {
        pid_t child = start_grandchild();
        item("grandchild", std::to_string(child > 0 ? child : 0));
    }
    if (const char *text = getenv("QUOR_PROBE_PRINT"))
        write_all(1, text);
    if (const char *text = getenv("QUOR_PROBE_PRINT_ERR"))
        write_all(2, text);

    // Written whole under a temporary name and renamed, so that a reader never
    // sees half a report while the probe sleeps.
    if (const char *out = getenv("QUOR_PROBE_OUT")) {
        std::string tmp = std::string(out) + ".tmp" + std::to_string(getpid());
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, report);
            close(fd);
            rename(tmp.c_str(), out);
        }
    }

    long sleep = env_number("QUOR_PROBE_SLEEP_MS", 0);
    if (sleep > 0)
        sleep_ms(sleep);

    long sig = env_number("QUOR_PROBE_SIGNAL", 0);
    if (sig > 0 && sig < NSIG) {
        // A death by signal exactly as asked: default action, not blocked, and
        // no core file left behind by the tests.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(int(sig), SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, int(sig));
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(int(sig));
    }
    return int(env_number("QUOR_PROBE_EXIT", 0));
}
