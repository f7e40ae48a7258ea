#include "threads.h"

#include <system_error>

namespace truvello {

std::thread systemThread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error&) {
    return {};
  }
}

// The parameter's type is threadStart's.
std::thread noThread(std::function<void()>) { return {}; }  // NOLINT(performance-unnecessary-value-param)

}  // namespace truvello
