#pragma once
// A scratch directory for tests that touch files: made fresh, removed with
// everything in it at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace truvello {

class scratchDir {
 public:
  scratchDir();   // a new empty directory under the system's temporary directory
  ~scratchDir();  // removes it and everything in it
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // The full path of name inside the directory (the file need not exist).
  std::string path(std::string_view name) const;

  // Writes content to name (creating parent directories) and returns its
  // full path. Fails the current test when the file cannot be written.
  std::string write(std::string_view name, std::string_view content) const;

  // The content of name; fails the current test when it cannot be read.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

// A fixture with a scratch directory per test: TEST_F(scratchTest, ...) or a
// fixture of one's own derived from it.
class scratchTest : public ::testing::Test {
 protected:
  scratchDir scratch;
};

}  // namespace truvello
