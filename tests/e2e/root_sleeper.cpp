// A program that, installed set-user-ID root, makes itself root for good (its
// real uid too, so that its starter may no longer signal it), starts a child
// of its own that stays as its starter's, and sleeps. It writes "PID CHILD"
// to the file its argument names once it is root, then sleeps until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        // Its starter's again, a process the job lets break away.
        if (setuid(getuid()) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    if (setuid(0) != 0)
        return 1;
    FILE *f = fopen(argv[1], "w");
    if (!f)
        return 1;
    fprintf(f, "%d %d\n", int(getpid()), int(child));
    fclose(f);
    for (;;)
        pause();
}
