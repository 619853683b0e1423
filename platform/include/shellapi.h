// The shell part of the platform's API: opening a file, URL or progID by verb.
#pragma once

#include "windef.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_CLASSNAME 0x00000001
#define SEE_MASK_CLASSKEY 0x00000003
#define SEE_MASK_IDLIST 0x00000004
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_NO_CONSOLE 0x00008000

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "shell-execution block layout");

// Opens sei->lpFile with sei->lpVerb ("open"). On failure returns FALSE and
// puts the platform error code into sei->hInstApp (as an integer value).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW *sei);

// What AssocQueryStringW reports on an association.
typedef DWORD ASSOCF;
#define ASSOCF_NONE 0x00000000
typedef enum {
    ASSOCSTR_FRIENDLYAPPNAME = 4,
    ASSOCSTR_CONTENTTYPE = 14,
} ASSOCSTR;
typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define HRESULT_FROM_WIN32(x) ((HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x) & 0x0000FFFF) | 0x80070000))

// ASSOCSTR_CONTENTTYPE: the MIME type of the file pszAssoc names;
// ASSOCSTR_FRIENDLYAPPNAME: the name of the desktop application of id
// pszAssoc. *pcchOut: the room of pszOut in characters, then the length with
// the terminator. HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION) when unknown.
HRESULT AssocQueryStringW(ASSOCF flags, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR pszExtra, LPWSTR pszOut,
                          DWORD *pcchOut);

