// System calls without the C library, for code that runs in a process sharing
// this process's memory (the child of CreateProcessW before its exec, the job
// watchdog): no errno is written and no interceptor or lock is involved. The
// result is the kernel's: a value, or -errno.
#pragma once

#include <sys/syscall.h>

namespace quor::process {

#if defined(__x86_64__)
#define QUOR_RAW_SYSCALL 1
__attribute__((always_inline)) inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                                       long e = 0)
{
    long ret;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
#define QUOR_RAW_SYSCALL 1
__attribute__((always_inline)) inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                                       long e = 0)
{
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#endif

}  // namespace quor::process
