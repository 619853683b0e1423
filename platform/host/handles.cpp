// The objects behind HANDLE values, and CloseHandle.
#include <mutex>
#include <unordered_set>

#include "host.h"
#include "winbase.h"

namespace quor::host {

namespace {

// The objects alive now. Never destroyed: handles stay usable in static
// destructors and atexit handlers.
struct registry {
    std::mutex lock;
    std::unordered_set<const void *> live;
};

registry &objects()
{
    static registry *r = new registry;
    return *r;
}

// Whether h is the address of a live object; h itself is never read.
bool is_live(HANDLE h)
{
    registry &r = objects();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.live.count(h) != 0;
}

}  // namespace

object::object(kind k) : type(k)
{
    registry &r = objects();
    std::lock_guard<std::mutex> hold(r.lock);
    r.live.insert(static_cast<const void *>(this));
}

object::~object()
{
    registry &r = objects();
    std::lock_guard<std::mutex> hold(r.lock);
    r.live.erase(static_cast<const void *>(this));
}

object *lookup(HANDLE h, object::kind k)
{
    if (!h || h == INVALID_HANDLE_VALUE || !is_live(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *obj = static_cast<object *>(h);
    if (obj->type != k) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

}  // namespace quor::host

BOOL CloseHandle(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE || !quor::host::is_live(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto *obj = static_cast<quor::host::object *>(h);
    // The standard streams live as long as the process.
    if (obj->type != quor::host::object::kind::std_stream)
        delete obj;
    return TRUE;
}
