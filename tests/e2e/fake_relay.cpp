// A relay that lies: run by a fake terminal in place of the console relay, it
// connects back as the relay would and reports a start that is not its
// child's. "no-pidfd" sends pid -1 and nothing beside it; "own-pidfd" sends a
// pidfd of itself, a process that is no child of the relay. It then waits
// for the launcher to close the connection.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "relay_protocol.h"

using namespace quor::console::relay;

int main(int argc, char **argv)
{
    // MODE RELAY [--tied] SOCKET ...: the relay's own command line follows.
    if (argc < 4)
        return 2;
    const char *mode = argv[1];
    int at = 3;
    if (strcmp(argv[at], tied_option) == 0)
        at++;
    if (at >= argc)
        return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(argv[at]) >= sizeof(addr.sun_path))
        return 2;
    strcpy(addr.sun_path, argv[at]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return 3;
    record r{started, -1};
    iovec iov{&r, sizeof(r)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (strcmp(mode, "own-pidfd") == 0) {
        int self = int(syscall(SYS_pidfd_open, getpid(), 0));
        r.value = getpid();
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &self, sizeof(int));
    }
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != sizeof(r))
        return 4;
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    return 0;
}
