// A program that writes debug messages as its arguments ask, in order, on the
// channel "vantle" from the function "emit", and reports on standard output
// what the tests cannot read from standard error:
//   err fixme warn trace   a message of that class: "<class> message\n"
//   wide                   an err message with a rendered wide string
//   lasterror              sets the last error to 0x1234, writes an err message,
//                          and prints "lasterror <hex>" with the value it reads back
// It first prints "pid <hex>"; its main thread's id is the same number.
#include <cstdio>
#include <cstring>

#include "quor/debug.h"
#include "windows.h"

QUOR_DEFINE_DEBUG_CHANNEL(vantle);
QUOR_DEFAULT_DEBUG_CHANNEL(vantle);

static void emit(const char *action)
{
    if (!strcmp(action, "err"))
        ERR("err message\n");
    else if (!strcmp(action, "fixme"))
        FIXME("fixme message\n");
    else if (!strcmp(action, "warn"))
        WARN("warn message\n");
    else if (!strcmp(action, "trace"))
        TRACE("trace message\n");
    else if (!strcmp(action, "wide"))
        ERR("wide %s\n", debugstr_w(u"tab\there"));
    else if (!strcmp(action, "lasterror")) {
        SetLastError(0x1234);
        ERR("lasterror message\n");
        printf("lasterror %x\n", GetLastError());
    }
}

int main(int argc, char **argv)
{
    printf("pid %x\n", GetCurrentProcessId());
    fflush(stdout);
    for (int i = 1; i < argc; i++)
        emit(argv[i]);
    return 0;
}
