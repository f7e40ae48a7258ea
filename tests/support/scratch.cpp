/*
 * Claims a directory under a random name, keeps its path in dir_ and builds file paths from that
 * until the destructor deletes the tree. Failures in the constructor, write and read are recorded
 * as non-fatal, so the calls still return.
 */
#include "support/scratch.h"

#include <fstream>
#include <random>
#include <sstream>

namespace truvello {

scratchDir::scratchDir() {
  // create_directory is false when the name is taken: another name is tried.
  std::random_device seed;
  std::mt19937_64 pick(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int tries = 0; tries < 100; ++tries) {
    // The remainder keeps the suffix to 12 digits at most: 5000000000007 gives truvello-test-7.
    auto candidate = base / ("truvello-test-" + std::to_string(pick() % 1000000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      dir_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot make a scratch directory in " << base;
}

scratchDir::~scratchDir() {
  // With an error code remove_all reports trouble without throwing filesystem_error, which would
  // end the process from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string scratchDir::path(std::string_view name) const { return (dir_ / name).string(); }

std::string scratchDir::write(std::string_view name, std::string_view content) const {
  std::filesystem::path p = dir_ / name;
  std::error_code ec;
  // ec is not checked: without the parent the open below fails, and the test after close reports
  // it.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late error such as a full disk shows in the check that
  // follows.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << p;
  return p.string();
}

std::string scratchDir::read(std::string_view name) const {
  std::filesystem::path p = dir_ / name;
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << p;
    return "";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace truvello
