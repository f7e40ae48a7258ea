#pragma once
// The one way the program starts a thread: through a threadStart that a
// command takes from env and hands down to the engine, the list reader and
// the DNS stage. A test gives noThread to run every piece of work on the
// calling thread, with the same result.

#include <functional>
#include <thread>

namespace truvello {

// Starts work on a thread of its own and returns it; a thread that is not
// joinable, the work not run, when there is none: the caller then does the
// work itself.
using threadStart = std::thread (*)(std::function<void()> work);

// The system's threads; none when the system refuses one.
std::thread systemThread(std::function<void()> work);

// Never a thread.
std::thread noThread(std::function<void()> work);

}  // namespace truvello
