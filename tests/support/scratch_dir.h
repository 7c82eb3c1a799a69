// Test support: a private temporary directory, a scoped working directory, whole-file reads.
#pragma once

#include <climits>
#include <string>

// A fresh temporary directory for one test, removed with all it holds.
class ScratchDir {
 public:
  // Makes <temp dir>/<prefix>-XXXXXX with mkdtemp; path() is empty when that fails.
  explicit ScratchDir(const char* prefix);
  // Removes the directory and everything below it; errors are ignored.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const;  // empty if the directory could not be made
  std::string file(const std::string& name) const;  // path()/name

 private:
  std::string path_;
};

// Makes a directory the working directory for its own lifetime, then returns
// to the one that was current before.
class WorkingDirectory {
 public:
  // Changes into dir; entered() tells whether that worked.
  explicit WorkingDirectory(const std::string& dir);
  // Returns to the earlier directory if dir was entered; failing to return
  // is a failure of the current test.
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  bool entered() const;

 private:
  char saved_[PATH_MAX] = {};  // the working directory before
  bool entered_ = false;
};

// The whole content of a file, bytes as stored; empty when it cannot be read.
std::string read_file(const std::string& path);
