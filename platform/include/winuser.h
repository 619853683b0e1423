// The user part of the platform's API: string resources of a module.
#pragma once

#include "windef.h"

// Copies string resource uID of hInstance (language 0x409) into lpBuffer,
// truncated to cchBufferMax - 1 characters and terminated; returns the number
// of characters copied, 0 when the module has no such string.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
