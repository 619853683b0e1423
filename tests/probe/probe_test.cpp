// The probe reports exactly what it received and ends as it is told; every other
// end-to-end test relies on that.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "probe.h"
#include "run.h"

using namespace quor::test;

// The descriptors of this process that a child started by fork and exec keeps.
static std::vector<int> inheritable_descriptors()
{
    std::vector<int> fds;
    // Goes upward because the probe sorts its list and the two are compared element by element.
    // Numbers from 1024 on are not looked at.
    for (int fd = 0; fd < 1024; fd++) {
        // A number that is not open gives -1 and is skipped.
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fds.push_back(fd);
    }
    return fds;
}

TEST(Probe, ReportsWhatItReceived)
{
    temp_dir tmp;
    std::string out = tmp.path + "/report";
    // These arguments try the report's escaping both ways. The text \x41 must come back as four
    // characters, not as the letter A.
    std::vector<std::string> argv = {probe_path(), "", "a b", "tab\there", "new\nline", "back\\slash\\x41",
                                     "\xff\xfe raw", "caf\xc3\xa9", "\x01\x7f"};
    options opt;
    // The value of ODD holds an equals sign of its own, so the name has to end at the first one.
    opt.env = {{"QUOR_PROBE_OUT", out}, {"QUOR_PROBE_READ", "1"}, {"QUOR_PROBE_PRINT", "to out"},
               {"QUOR_PROBE_PRINT_ERR", "to err"}, {"QUOR_PROBE_EXIT", "42"}, {"ODD", "x=y\\n"}};
    opt.input = "fed\ninput";
    opt.cwd = tmp.path;
    result r = run(argv, opt);
    EXPECT_EQ(r.code(), 42);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
    auto rep = read_probe_report(out);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->argv, argv);
    EXPECT_EQ(rep->cwd, tmp.path);
    EXPECT_EQ(rep->input, "fed\ninput");
    EXPECT_EQ(rep->env["ODD"], "x=y\\n");
    EXPECT_EQ(rep->ppid, getpid());
    EXPECT_EQ(rep->nice, getpriority(PRIO_PROCESS, 0));
    EXPECT_FALSE(rep->stdin_tty);
    // Taken after the run, so the same descriptors must be open now as when the probe started. A
    // pipe end leaked into the probe would show as an extra number.
    EXPECT_EQ(rep->fds, inheritable_descriptors());
    EXPECT_FALSE(rep->stdin_id.empty());
    EXPECT_NE(rep->stdin_id, rep->stdout_id);
    EXPECT_GT(rep->pid, 0);
    EXPECT_EQ(rep->grandchild, 0);
}

TEST(Probe, EndsBySignalAndStartsGrandchild)
{
    temp_dir tmp;
    std::string out = tmp.path + "/report";
    options opt;
    opt.env = {{"QUOR_PROBE_OUT", out}, {"QUOR_PROBE_SIGNAL", "15"}, {"QUOR_PROBE_CHILD", "1"}};
    result r = run({probe_path()}, opt);
    // The probe writes its report before it raises the signal, so the report can be read despite
    // this death.
    EXPECT_EQ(r.signal(), 15);
    auto rep = read_probe_report(out);
    ASSERT_TRUE(rep);
    // This must stop the test: the probe reports 0 when its fork failed, and kill with pid 0 would
    // reach this process's own group.
    ASSERT_GT(rep->grandchild, 0);
    // Signal 0 delivers nothing and just asks whether the process exists; the grandchild sleeps
    // for 30 s, so it should still be there.
    EXPECT_EQ(kill(pid_t(rep->grandchild), 0), 0);
    kill(pid_t(rep->grandchild), SIGKILL);
}

TEST(Probe, NoReportWithoutOutputPath)
{
    EXPECT_FALSE(read_probe_report("/nonexistent/report"));
}
