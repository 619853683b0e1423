// The process heap: GetProcessHeap, HeapAlloc, HeapReAlloc, HeapFree over the
// C library's allocator. Each block starts with a header holding its size, so
// that growing a block with HEAP_ZERO_MEMORY clears exactly the new bytes. The
// diagnostics keep their option table here, so nothing here may log.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "winbase.h"

namespace {

// 16 bytes keep the caller's part as aligned as malloc's own blocks.
struct alignas(16) block_header {
    SIZE_T size;
};

int process_heap_token;

bool is_process_heap(HANDLE h) { return h == &process_heap_token; }

block_header *header_of(LPVOID mem) { return static_cast<block_header *>(mem) - 1; }

bool too_large(SIZE_T bytes) { return bytes > SIZE_MAX - sizeof(block_header); }

}  // namespace

HANDLE GetProcessHeap(void) { return &process_heap_token; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    if (!is_process_heap(hHeap) || too_large(dwBytes))
        return nullptr;
    void *raw = (dwFlags & HEAP_ZERO_MEMORY) ? calloc(1, sizeof(block_header) + dwBytes)
                                            : malloc(sizeof(block_header) + dwBytes);
    if (!raw)
        return nullptr;
    auto *h = static_cast<block_header *>(raw);
    h->size = dwBytes;
    return h + 1;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes)
{
    if (!is_process_heap(hHeap) || !lpMem || too_large(dwBytes))
        return nullptr;
    SIZE_T old_size = header_of(lpMem)->size;
    // On failure the old block stays as it was, as the caller expects.
    void *raw = realloc(header_of(lpMem), sizeof(block_header) + dwBytes);
    if (!raw)
        return nullptr;
    auto *h = static_cast<block_header *>(raw);
    h->size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old_size)
        memset(reinterpret_cast<char *>(h + 1) + old_size, 0, dwBytes - old_size);
    return h + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem)
{
    if (!is_process_heap(hHeap))
        return FALSE;
    // Freeing nothing succeeds.
    if (lpMem)
        free(header_of(lpMem));
    return TRUE;
}
