#include "cli.h"

#include <ostream>

namespace truvello {
// Not built yet.
int run(const std::vector<std::string>&, const env& e) {
  *e.err << "error: the command line is not built yet\n";
  return exitError;
}
}  // namespace truvello
