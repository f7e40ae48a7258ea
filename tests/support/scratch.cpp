#include "support/scratch.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace truvello {

scratchDir::scratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "truvello-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
  }
  dir_ = tmpl;
}

scratchDir::~scratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string scratchDir::path(std::string_view name) const { return (dir_ / name).string(); }

std::string scratchDir::write(std::string_view name, std::string_view content) const {
  std::filesystem::path p = dir_ / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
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
