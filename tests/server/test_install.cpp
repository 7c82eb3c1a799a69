// Tests of the installation: `cmake --install` of this build tree (what
// `make install` runs) into a scratch DESTDIR puts the programs, the manual
// pages, the systemd unit and the example settings where the README says,
// with the installed paths filled in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

// Runs a shell command; returns its exit status (-1 when it could not run)
// with standard output and standard error together in *output.
int run_shell(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, got);
  const int raw = pclose(pipe);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool on_path(const std::string& program) {
  std::string ignored;
  return run_shell("command -v " + program, &ignored) == 0;
}

// A scratch DESTDIR with this build tree installed into it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dest_.path().empty());
    std::string output;
    ASSERT_EQ(run_shell("DESTDIR='" + dest_.path() + "' '" CMAKE_COMMAND_PATH "' --install '" BUILD_TREE "'",
                        &output),
              0)
        << output;
  }

  // The installed path of a file named relative to the prefix.
  std::string installed(const std::string& relative) const {
    return dest_.path() + INSTALL_PREFIX + "/" + relative;
  }

  ScratchDir dest_{"chat-install"};
};

TEST_F(Installed, EveryFileLiesWhereStated) {
  for (const char* program : {"bin/chat-server", "bin/chat-client"}) {
    EXPECT_EQ(access(installed(program).c_str(), X_OK), 0) << program;
  }
  for (const char* file : {"share/man/man8/chat-server.8", "share/man/man1/chat-client.1",
                           "share/doc/chat/server.conf.example", "lib/systemd/system/chat-server.service"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(installed(file))) << file;
  }
  std::string output;
  EXPECT_EQ(run_shell(std::string("'").append(installed("bin/chat-server")).append("' --version"), &output), 0);
  EXPECT_EQ(output, std::string("chat-server ") + CHAT_VERSION + "\n");
}

TEST_F(Installed, UnitRunsTheInstalledServerInItsStateDirectory) {
  const std::vector<std::string> unit = lines_of(read_file(installed("lib/systemd/system/chat-server.service")));
  for (const std::string& line : {std::string("ExecStart=") + INSTALL_PREFIX + "/bin/chat-server",
                                  std::string("DynamicUser=yes"), std::string("StateDirectory=chat-server"),
                                  std::string("WorkingDirectory=%S/chat-server"), std::string("Restart=on-failure"),
                                  std::string("KillSignal=SIGTERM")}) {
    EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << line;
  }
}

TEST_F(Installed, UnitPassesSystemdAnalyze) {
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The check wants ExecStart to exist, so the copy names the one in DESTDIR.
  const std::string checked = dest_.file("chat-server.service");
  std::ofstream copy(checked);
  for (const std::string& line : lines_of(read_file(installed("lib/systemd/system/chat-server.service")))) {
    copy << (line.rfind("ExecStart=", 0) == 0 ? "ExecStart=" + installed("bin/chat-server") : line) << "\n";
  }
  copy.close();
  std::string output;
  EXPECT_EQ(run_shell("MANPATH='" + installed("share/man") + "' systemd-analyze verify '" + checked + "'", &output), 0)
      << output;
  EXPECT_EQ(output, "");
}

TEST_F(Installed, ManualPagesFormatWithoutWarnings) {
  if (!on_path("groff")) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"share/man/man8/chat-server.8", "share/man/man1/chat-client.1"}) {
    const std::string text = read_file(installed(page));
    EXPECT_EQ(text.find('@'), std::string::npos) << page << ": a path left unfilled";
    for (const char* section : {".SH SYNOPSIS", ".SH OPTIONS", ".SH FILES", ".SH SIGNALS"}) {
      EXPECT_NE(text.find(section), std::string::npos) << page << " lacks " << section;
    }
    std::string output;
    EXPECT_EQ(run_shell("groff -man -ww -z '" + installed(page) + "'", &output), 0) << output;
    EXPECT_EQ(output, "") << page;
  }
}

// The example applies cleanly and says the defaults, so copying it changes
// nothing until a line is edited.
TEST(ExampleSettings, ApplyWithoutWarningsAndKeepTheDefaults) {
  ScratchDir dir("chat-example");
  WorkingDirectory cwd(dir.path());
  ASSERT_TRUE(cwd.entered());
  std::filesystem::copy_file(CHAT_SOURCE_DIR "/dist/server.conf.example", "server.conf");
  ASSERT_EQ(log_open("server.log"), 1);
  ::testing::internal::CaptureStdout();
  parse_config();
  ::testing::internal::GetCapturedStdout();
  log_close();
  const std::string log = read_file("server.log");
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  const server_config loaded = config;
  config_set_defaults();
  EXPECT_TRUE(loaded == config) << log;
}

}  // namespace
