// The kernel part of the platform's API: console, errors and message texts,
// modules, environment, text comparison and code pages, files and names,
// processes, jobs, waiting, heap, time and ids.
#pragma once

#include <cstdarg>

#include "windef.h"

// ---------------------------------------------------------------- console
#define STD_INPUT_HANDLE ((DWORD)-10)
// These select a stream for GetStdHandle and are not handles themselves. The cast wraps the
// negative number to 32 bits, so -11 is passed as 0xFFFFFFF5.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

HANDLE GetStdHandle(DWORD nStdHandle);
// The length is in 16-bit characters, whereas WriteFile below takes bytes: a text of 4 units is 4
// here and 8 there.
BOOL WriteConsoleW(HANDLE hConsoleOutput, const void *lpBuffer, DWORD nNumberOfCharsToWrite,
                   LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
// Succeeds exactly for a console (a terminal here); the mode is what a
// console's output or input has by default.
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
// Input and output modes reuse the same bits: 0x0002 is line input on an input handle and wrapping
// on an output handle. A mode can be read only together with the kind of handle it came from.
#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped);

typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// ---------------------------------------------------------------- code pages
#define CP_ACP 0
// CP_ACP and CP_OEMCP stand for a current page, while 65001 and 437 are page numbers themselves.
// Compare the result of GetOEMCP with a number such as 437, not with CP_OEMCP.
#define CP_OEMCP 1
#define CP_UTF8 65001
#define CP_US_OEM 437

UINT GetOEMCP(void);
UINT GetACP(void);
// cch counts 16-bit units and cb counts bytes, so one size does not serve both buffers. In UTF-8 a
// unit can take three bytes: 10 units may need 30 bytes, plus the terminator.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL *lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// ---------------------------------------------------------------- text comparison
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define NORM_IGNORECASE 0x00000001
// The results 1, 2 and 3 leave 0 free for failure. Subtracting CSTR_EQUAL gives the sign strcmp
// would (1 - 2 is -1), but test for 0 first, or a failure becomes -2 and reads as "less than".
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                   LPCWSTR lpString2, int cchCount2);

// ---------------------------------------------------------------- process end, errors
[[noreturn]] void ExitProcess(UINT uExitCode);

DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000

// With FORMAT_MESSAGE_ARGUMENT_ARRAY, Arguments points to an array of DWORD_PTR
// (here: wide string pointers for "%1"-style inserts).
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list *Arguments);
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

// ---------------------------------------------------------------- modules
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// FARPROC is only a carrier type without parameters. Cast the result to the function's real
// signature before calling it, since a call through a mismatched type is undefined.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// ---------------------------------------------------------------- environment
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// ---------------------------------------------------------------- files and names
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// The dispositions are a plain enumeration, not flags: CREATE_NEW | CREATE_ALWAYS would be 3,
// which is OPEN_EXISTING. Pass exactly one.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_NAME_NORMALIZED 0x0
#define VOLUME_NAME_DOS 0x0

// The size is split in two: ((ULONGLONG)nFileSizeHigh << 32) | nFileSizeLow, so high 1 and low 0
// is 4 GiB. The widening must come before the shift. cFileName holds at most 259 units and a
// terminator.
typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
// The members add up without padding: 4 for the attributes, 24 for three times, 16 for four
// DWORDs, 520 and 28 for the names, 592 in all.
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "find data layout");

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart);
// Compare the result with INVALID_FILE_ATTRIBUTES before testing a bit. That value has every bit
// set, so a failed call would otherwise pass for a directory, read-only and hidden at once.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
// Failure is INVALID_HANDLE_VALUE, not null. A search handle is ended with FindClose, not with
// CloseHandle.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags);
BOOL CloseHandle(HANDLE hObject);

// ---------------------------------------------------------------- processes
#define DEBUG_PROCESS 0x00000001
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
// Priority classes share the dwCreationFlags word with the other creation flags, so each has a bit
// of its own. Their numbers do not follow the priority: idle (0x40) is above normal (0x20), and
// below-normal (0x4000) is above realtime (0x100). Never rank them by value.
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_SEPARATE_WOW_VDM 0x00000800
#define CREATE_SHARED_WOW_VDM 0x00001000
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000
#define CREATE_NO_WINDOW 0x08000000

// These bits in dwFlags tell which members of the start-up block count: wShowWindow for the first,
// the three hStd handles for the second.
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3

// Compare these for equality, not by bits: 6 & 4 is not zero, so a mask test for SCS_POSIX_BINARY
// would also match a 64-bit program.
#define SCS_32BIT_BINARY 0
#define SCS_DOS_BINARY 1
#define SCS_64BIT_BINARY 6
#define SCS_POSIX_BINARY 4  // a "#!" script the host runs through its interpreter

#define IMAGE_FILE_MACHINE_UNKNOWN 0
#define IMAGE_FILE_MACHINE_I386 0x014C
#define IMAGE_FILE_MACHINE_ARMNT 0x01C4
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xAA64

#define PROC_THREAD_ATTRIBUTE_MACHINE_TYPE 0x00020019

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
// With 8-byte pointers, four bytes of padding follow cb and four more follow cbReserved2. The
// pointers then start at 8, dwX at 32, lpReserved2 at 72 and the handles at 80, which ends the
// block at 104.
static_assert(sizeof(STARTUPINFOW) == 104, "start-up block layout");

typedef struct quor_proc_thread_attribute_list *LPPROC_THREAD_ATTRIBUTE_LIST;

// The plain block comes first, so a pointer to StartupInfo is also the address of the whole and
// fits CreateProcessW's lpStartupInfo. EXTENDED_STARTUPINFO_PRESENT announces the longer form, and
// cb is then 112, not 104.
typedef struct _STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXW, *LPSTARTUPINFOEXW;
static_assert(sizeof(STARTUPINFOEXW) == 112, "extended start-up block layout");

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

BOOL GetBinaryTypeW(LPCWSTR lpApplicationName, LPDWORD lpBinaryType);
// The list type is opaque, so a caller cannot take its sizeof: a first call with a null list
// yields the size through lpSize. Then initialize, update, create the process, and delete the list
// last.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                       DWORD dwAttributeCount, DWORD dwFlags, PSIZE_T lpSize);
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags,
                               DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize,
                               PVOID lpPreviousValue, PSIZE_T lpReturnSize);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList);
// lpCommandLine is not const, so a string literal does not convert to it. Give it a writable,
// terminated buffer.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);

// ---------------------------------------------------------------- waiting and jobs
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// This is an exit code, not a wait result. A process that ends with 259 looks as if it were still
// running, so use WaitForSingleObject to learn whether it has ended.
#define STILL_ACTIVE 259

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD GetProcessId(HANDLE Process);
// The priority class a process runs in, from its nice value; 0 on failure.
DWORD GetPriorityClass(HANDLE hProcess);

#define JOB_OBJECT_LIMIT_BREAKAWAY_OK 0x00000800
#define JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK 0x00001000
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000

// The value names the structure that lpJobObjectInformation points to in SetInformationJobObject:
// 2 for the basic block, 9 for the extended one. Pass the length of that same structure.
typedef enum _JOBOBJECTINFOCLASS {
    JobObjectBasicLimitInformation = 2,
    JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;

typedef struct _JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
} JOBOBJECT_BASIC_LIMIT_INFORMATION;

typedef struct _IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
} IO_COUNTERS;

typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;
// The basic block takes 64 bytes, padding after LimitFlags and ActiveProcessLimit included, the
// counters 48 and the four sizes 32: 144 in all.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144, "job limit layout");

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName);
BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                             LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength);
// hProcess may be GetCurrentProcess(): the processes this process creates from
// then on are born in the job, unless it lets its members' processes break
// away (JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK).
BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);

// ---------------------------------------------------------------- heap, time, ids
#define HEAP_ZERO_MEMORY 0x00000008

HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// Keep the result in a second variable. On failure it is null while the old block stays allocated,
// and overwriting the only pointer would leak it.
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// The 32-bit millisecond count wraps after about 49.7 days. Subtract as DWORD to get elapsed time
// across the wrap: 5 - 0xFFFFFFFE is 7. Comparing two counts directly goes wrong there.
DWORD GetTickCount(void);
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
// A handle that stands for the calling process wherever a process handle is
// taken; it need not be closed.
HANDLE GetCurrentProcess(void);

BOOL IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax);

// Returns the new value, so the caller that takes a counter from 0 sees 1.
inline LONG InterlockedIncrement(LONG volatile *addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value held before, unlike the increment above: of several threads storing 1 over 0,
// exactly one gets 0 back.
inline LONG InterlockedExchange(LONG volatile *target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile *target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
