/* The least a launcher that waits can do: start the program (posix_spawn, as
 * the C library does it, without a copy of this process's memory), wait for
 * it and pass its exit code on. The launch benchmark's floor. Built a second
 * time as spawnp_wait (QUOR_SPAWNP), which finds a bare name along PATH with
 * posix_spawnp: the floor of a launch by name. */
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

#ifdef QUOR_SPAWNP
#define spawn posix_spawnp
#else
#define spawn posix_spawn
#endif

int main(int argc, char **argv)
{
    pid_t pid;
    int status;
    if (argc < 2 || spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0)
        return 127;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
