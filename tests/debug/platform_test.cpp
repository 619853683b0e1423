// The platform operations the diagnostics stand on: modules and their exports,
// the native layer's _vsnprintf, the process heap, the tick count and ids, and
// IsBadStringPtrW over memory that is partly unreadable.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <thread>

#include "host.h"
#include "kernel/kernel_internal.h"
#include "windows.h"

extern "C" int quor_test_program_export;
int quor_test_program_export = 7;

namespace {

// ---------------------------------------------------------------- modules

TEST(Modules, ProgramAndNativeLayerByName)
{
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    HMODULE native = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(native, nullptr);
    EXPECT_NE(native, GetModuleHandleW(nullptr));
    for (const WCHAR *name : {u"NTDLL.DLL", u"NtDll.dll", u"ntdll"})
        EXPECT_EQ(GetModuleHandleW(name), native);
    for (const WCHAR *name : {u"kernel32.dll", u"ntdll.dl", u"ntdll.dll.", u"", u"libquorntdll.so"}) {
        SetLastError(0);
        EXPECT_EQ(GetModuleHandleW(name), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    }
}

TEST(Modules, ExportsAreOnlyWhatTheModuleItselfDefines)
{
    HMODULE program = GetModuleHandleW(nullptr), native = GetModuleHandleW(u"ntdll.dll");
    EXPECT_NE(GetProcAddress(native, "_vsnprintf"), nullptr);
    EXPECT_EQ(quor::kernel::module_symbol(program, "quor_test_program_export"), &quor_test_program_export);
    const struct {
        HMODULE module;
        const char *name;
        DWORD error;
    } failures[] = {
        {native, "__quor_dbg_header", ERROR_PROC_NOT_FOUND},
        {native, "vsnprintf", ERROR_PROC_NOT_FOUND},  // the C library's, not the module's
        // A C library function nothing intercepts (clang's sanitizers link
        // their malloc into the program, where it is then the program's own).
        {program, "getpid", ERROR_PROC_NOT_FOUND},
        {program, "quor_dbg_test_reset", ERROR_PROC_NOT_FOUND},  // defined, not exported
        {native, reinterpret_cast<const char *>(1), ERROR_PROC_NOT_FOUND},  // an ordinal
        {nullptr, "_vsnprintf", ERROR_MOD_NOT_FOUND},
        {reinterpret_cast<HMODULE>(&quor_test_program_export), "_vsnprintf", ERROR_MOD_NOT_FOUND},
    };
    for (const auto &f : failures) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(f.module, f.name), nullptr);
        EXPECT_EQ(GetLastError(), f.error);
    }
    SetLastError(0x55);
    EXPECT_EQ(quor::kernel::module_symbol(native, "missing"), nullptr);
    EXPECT_EQ(GetLastError(), 0x55u);
}

// ---------------------------------------------------------------- _vsnprintf

typedef int (*vsnprintf_func)(char *, size_t, const char *, va_list);

int native_format(char *buf, size_t count, const char *format, ...)
{
    auto f = reinterpret_cast<vsnprintf_func>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "_vsnprintf")));
    va_list args;
    va_start(args, format);
    int n = f(buf, count, format, args);
    va_end(args);
    return n;
}

TEST(NativeLayer, VsnprintfTruncatesThePlatformsWay)
{
    const struct {
        size_t count;
        int result;
        const char *buffer;  // the 8 bytes after the call
    } cases[] = {
        {8, 5, "ab-12\0##"},   // fits: terminated
        {5, 5, "ab-12###"},    // exactly full: no terminator
        {3, -1, "ab-#####"},   // longer: cut, no terminator
        {0, -1, "########"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        char buf[8];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(native_format(buf, c.count, "%s-%d", "ab", 12), c.result);
        EXPECT_EQ(std::string(buf, 8), std::string(c.buffer, 8));
    }
}

// ---------------------------------------------------------------- heap

TEST(Heap, AllocGrowAndFree)
{
    HANDLE heap = GetProcessHeap();
    auto *p = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0);
    memset(p, 0xab, 100);
    p = static_cast<unsigned char *>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 100000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0xab);
    for (int i = 100; i < 100000; i++)
        ASSERT_EQ(p[i], 0) << i;
    p = static_cast<unsigned char *>(HeapReAlloc(heap, 0, p, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[9], 0xab);
    EXPECT_TRUE(HeapFree(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));

    void *empty = HeapAlloc(heap, 0, 0);
    EXPECT_NE(empty, nullptr) << "an empty block is still a block";
    EXPECT_TRUE(HeapFree(heap, 0, empty));
    EXPECT_EQ(HeapAlloc(heap, 0, SIZE_MAX), nullptr);
    EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(&heap), 0, 16), nullptr);
}

// ---------------------------------------------------------------- time and ids

TEST(TimeAndIds, TickCountIsMillisecondsSinceBoot)
{
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    ASSERT_GT(uptime, 0);
    double ticks = GetTickCount() / 1000.0;
    // Two readings of the same clock, a few statements apart.
    EXPECT_NEAR(ticks, uptime, 2.0);
}

TEST(TimeAndIds, ThreadAndProcessIds)
{
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
    EXPECT_EQ(GetCurrentThreadId(), DWORD(gettid()));
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, GetCurrentThreadId());

    // A forked child reports its own ids, not its parent's.
    DWORD parent = GetCurrentThreadId();
    pid_t pid = fork();
    if (pid == 0)
        _exit(GetCurrentThreadId() != parent && GetCurrentThreadId() == DWORD(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---------------------------------------------------------------- IsBadStringPtrW

// Two readable pages and an unreadable one after them: strings are placed to
// end at its edge.
class GuardPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        page = size_t(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        base = static_cast<char *>(m);
        guard = base + 2 * page;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(base, 3 * page); }
    // A WCHAR string of `chars` characters (terminator excluded) ending `tail`
    // bytes before the guard page, terminated when `terminated`.
    const WCHAR *place(size_t chars, bool terminated, size_t tail = 0)
    {
        memset(base, 'a', 2 * page);
        size_t bytes = (chars + (terminated ? 1 : 0)) * 2;
        char *at = guard - tail - bytes;
        if (terminated)
            memset(at + chars * 2, 0, 2);
        return reinterpret_cast<const WCHAR *>(at);
    }
    size_t page = 0;
    char *base = nullptr, *guard = nullptr;
};

TEST_F(GuardPage, ReadableUpToTheTerminatorOrTheCount)
{
    const struct {
        size_t chars;
        bool terminated;
        size_t tail;
        UINT_PTR max;
        BOOL bad;
    } cases[] = {
        {10, true, 0, UINT_PTR(-1), FALSE},    // terminator is the last readable unit
        {10, false, 0, UINT_PTR(-1), TRUE},    // runs into the guard page
        {10, false, 0, 10, FALSE},             // the count stops before it
        {10, false, 0, 11, TRUE},
        {10, false, 1, UINT_PTR(-1), TRUE},    // odd address: the last unit straddles the edge
        {10, false, 1, 10, FALSE},
        {3000, true, 0, UINT_PTR(-1), FALSE},  // across a page boundary
        {3000, false, 0, 3000, FALSE},
        {3000, false, 0, 3001, TRUE},
        {0, false, 0, 0, FALSE},               // nothing to check
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chars << " chars, tail " << c.tail << ", max " << c.max);
        EXPECT_EQ(IsBadStringPtrW(place(c.chars, c.terminated, c.tail), c.max), c.bad);
    }
}

TEST_F(GuardPage, UnreadableAndUnmappedAddresses)
{
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(guard), 1));
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
    EXPECT_FALSE(IsBadStringPtrW(nullptr, 0));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(~uintptr_t(0) - 1), UINT_PTR(-1)));
    ASSERT_EQ(munmap(guard, page), 0);
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<const WCHAR *>(guard), 5));
    // TearDown unmaps the whole range again, which is harmless.
}

TEST(IsBadStringPtr, LeavesErrnoAndTheLastError)
{
    errno = 42;
    SetLastError(43);
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
    EXPECT_FALSE(IsBadStringPtrW(u"ok", UINT_PTR(-1)));
    EXPECT_EQ(errno, 42);
    EXPECT_EQ(GetLastError(), 43u);
}

}  // namespace
