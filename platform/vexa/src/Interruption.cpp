/*
 * Keeps one process-wide callback and polls it on request, reporting a true answer as a bool or as
 * an Interrupted exception.
 */
#include "vexa/Interruption.h"

#include "vexa/Error.h"

#include <memory>
#include <mutex>

namespace vexa {
namespace {

std::mutex g_mutex;
std::shared_ptr<const std::function<bool()>> g_check; // read under g_mutex, called outside it

} // namespace

void setInterruptCheck(std::function<bool()> check)
{
    // An empty function is stored as null, which turns polling off.
    auto next = check ? std::make_shared<const std::function<bool()>>(std::move(check)) : nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_check = std::move(next);
}

bool interruptRequested()
{
    // This copy keeps the callback alive if another thread replaces it mid-call.
    std::shared_ptr<const std::function<bool()>> check;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        check = g_check;
    }
    return check && (*check)();
}

void throwIfInterrupted(const std::string& what)
{
    if (interruptRequested())
        throw Interrupted("interrupted: " + what);
}

} // namespace vexa
