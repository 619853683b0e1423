/* Times commands in rounds: each round starts every command once, in turn,
 * so that whatever else the machine does at a moment weighs on every row
 * alike and the ratios between rows stay honest on a noisy machine. Each
 * command is started with posix_spawn (as a benchmark runner would), its
 * output goes to /dev/null, and the wall time from the spawn to the end of
 * the wait is taken.
 *
 * Usage: rounds RUNS WARMUP LABEL COMMAND [LABEL COMMAND ...]
 * A COMMAND is split at spaces; its leading words of the form NAME=VALUE set
 * that variable for the row only. A LABEL beginning with "cold:" names a row
 * whose folder index is removed before each of its runs (untimed): the folder
 * named by the environment variable ROUNDS_COLD_DIR.
 * Prints one line per row: the median in microseconds, a tab, the label. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { max_args = 32 };

struct row {
    const char *label;
    char *argv[max_args + 1];
    char **envp;
    int cold;
    double *times;
};

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int run(char *const argv[], char *const envp[], int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, NULL, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (err)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    if (argc < 5 || (argc - 3) % 2) {
        fprintf(stderr, "usage: rounds RUNS WARMUP LABEL COMMAND [LABEL COMMAND ...]\n");
        return 2;
    }
    int runs = atoi(argv[1]), warmup = atoi(argv[2]), rows = (argc - 3) / 2;
    const char *cold_dir = getenv("ROUNDS_COLD_DIR");
    if (runs < 1 || warmup < 0)
        return 2;
    struct row *row = calloc((size_t)rows, sizeof(*row));
    if (!row)
        return 1;
    for (int i = 0; i < rows; i++) {
        row[i].label = argv[3 + 2 * i];
        row[i].cold = strncmp(row[i].label, "cold:", 5) == 0;
        if (row[i].cold)
            row[i].label += 5;
        if (row[i].cold && !cold_dir) {
            fprintf(stderr, "rounds: %s: ROUNDS_COLD_DIR is not set\n", row[i].label);
            return 2;
        }
        size_t env_count = 0;
        while (environ[env_count])
            env_count++;
        row[i].envp = calloc(env_count + max_args + 1, sizeof(char *));
        if (!row[i].envp)
            return 1;
        memcpy(row[i].envp, environ, env_count * sizeof(char *));
        int n = 0;
        for (char *word = strtok(argv[4 + 2 * i], " "); word; word = strtok(NULL, " ")) {
            char *eq = strchr(word, '=');
            if (!n && eq && word[0] != '/') {
                // NAME=VALUE before the program: replaces NAME, or is added.
                size_t name = (size_t)(eq - word) + 1, e = 0;
                while (row[i].envp[e] && strncmp(row[i].envp[e], word, name) != 0)
                    e++;
                if (e >= env_count + max_args) {
                    fprintf(stderr, "rounds: %s: too many variables\n", row[i].label);
                    return 2;
                }
                row[i].envp[e] = word;
                continue;
            }
            if (n == max_args) {
                fprintf(stderr, "rounds: %s: too many arguments\n", row[i].label);
                return 2;
            }
            row[i].argv[n++] = word;
        }
        if (!n)
            return 2;
        row[i].times = calloc((size_t)runs, sizeof(double));
        if (!row[i].times)
            return 1;
    }
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    char rm[] = "/bin/rm", rf[] = "-rf";
    char *remove[] = {rm, rf, (char *)cold_dir, NULL};
    char **plain_env = environ;
    for (int r = -warmup; r < runs; r++) {
        for (int i = 0; i < rows; i++) {
            if (row[i].cold)
                run(remove, plain_env, out);
            double start = now_us();
            int status = run(row[i].argv, row[i].envp, out);
            double took = now_us() - start;
            if (status != 0) {
                fprintf(stderr, "rounds: %s: failed (status %d)\n", row[i].label, status);
                return 1;
            }
            if (r >= 0)
                row[i].times[r] = took;
        }
    }
    for (int i = 0; i < rows; i++) {
        qsort(row[i].times, (size_t)runs, sizeof(double), by_value);
        printf("%.1f\t%s\n", row[i].times[runs / 2], row[i].label);
    }
    return 0;
}
