// Basic types of the platform's API: fixed-width integers, handles, 16-bit
// wide characters, and the error codes the layer can produce.
#pragma once

#include <cstddef>
#include <cstdint>

// char16_t is a type of its own, so u"" literals fit and L"" ones do not compile. It also lets the
// wcs* overloads be told apart from the host's wchar_t versions.
typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char CHAR;
typedef char *LPSTR;
typedef const char *LPCSTR;

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
// Fixed at 32 bits, because long has 64 on a 64-bit Linux host and would break the asserted
// structure layouts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T *PSIZE_T;
typedef DWORD *LPDWORD;
typedef void *LPVOID;
typedef void *PVOID;
typedef const void *LPCVOID;
typedef DWORD LCID;

typedef void *HANDLE;
typedef HANDLE *PHANDLE;
// A pointer to a named struct, unlike the void * handles: the compiler rejects a HANDLE passed as
// a module, but accepts any of the void * handles in place of another.
typedef struct quor_module *HMODULE;
typedef HMODULE HINSTANCE;
typedef void *HLOCAL;
typedef void *HWND;
typedef void *HKEY;
typedef void *HICON;
typedef void *HMONITOR;
typedef long long (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAX_PATH 260
// Going through LONG_PTR sets all bits of the pointer. The value is not null, so a null check does
// not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Both views share the same 8 bytes. LowPart comes first, which matches a little-endian host: a
// QuadPart of 0x100000000 reads as HighPart 1, LowPart 0.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// Two DWORDs need only 4-byte alignment; a single 64-bit member would add padding to
// WIN32_FIND_DATAW and break its 592 bytes.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Error codes. Every code the layer can set has a message text (FormatMessageW).
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_BAD_ENVIRONMENT 10
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_FORMAT 11
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_ALREADY_EXISTS 183
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_EXE_MACHINE_TYPE_MISMATCH 216
#define ERROR_DIRECTORY 267
#define ERROR_NOT_OWNER 288
#define ERROR_PRIVILEGE_NOT_HELD 1314
// As an HRESULT this is 0x80070483, since 1155 is 0x483; compare AssocQueryStringW's result with
// that form, not with 1155.
#define ERROR_NO_ASSOCIATION 1155
#define ERROR_NO_SYSTEM_RESOURCES 1450
#define ERROR_BAD_CONFIGURATION 1610
#define ERROR_DDE_FAIL 1156
#define ERROR_DEVICE_NOT_CONNECTED 1167
#define ERROR_CANT_RESOLVE_FILENAME 1921
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_TIMEOUT 1460
#define ERROR_PROCESS_ABORTED 1067
