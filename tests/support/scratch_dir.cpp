// Test support: temporary directories made with mkdtemp, scoped chdir, whole-file reads.
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

ScratchDir::ScratchDir(const char* prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return;
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real name.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::string& ScratchDir::path() const { return path_; }

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

WorkingDirectory::WorkingDirectory(const std::string& dir) {
  // If the current directory cannot be saved there would be no way back, so dir is not entered at
  // all.
  if (!getcwd(saved_, sizeof saved_)) return;
  entered_ = chdir(dir.c_str()) == 0;
}

WorkingDirectory::~WorkingDirectory() {
  if (entered_) {
    EXPECT_EQ(chdir(saved_), 0) << "could not return to " << saved_;
  }
}

bool WorkingDirectory::entered() const { return entered_; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  // An empty file makes this insertion set the fail bit on out, but str() still returns the empty
  // string, as it should.
  out << in.rdbuf();
  return out.str();
}
