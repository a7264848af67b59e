#pragma once
// Helpers for tests that need libvexa alone (no framework, no plug-in): the error a call raises,
// and work run on several threads at once.
#include <vexa/Error.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vexatest {

// The message of the vexa::Error `call` throws (other exceptions fail the test), or "".
inline std::string vexaErrorOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const vexa::Error& e)
    {
        return e.what();
    }
    return "";
}

// Runs `work(thread)` on `count` threads released together; returns how many of them reported a
// mismatch (returned false) or threw.
template <typename Work>
int onThreads(int count, Work&& work)
{
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            try
            {
                if (!work(t))
                    ++failures;
            }
            catch (const std::exception&)
            {
                ++failures;
            }
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    return failures.load();
}

} // namespace vexatest
