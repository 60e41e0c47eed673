/*
 * Tests how show_in_file_manager and start_program reach outside programs. The fixture puts a
 * temporary bin folder first on PATH, so the gdbus, dbus-send and xdg-open that the code runs are
 * shell stubs. Each stub writes its arguments to a log that the tests compare with what they
 * expect. TearDown puts PATH back and removes the folder after each test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace tessera::platform {
namespace {

// Puts stub programs first on PATH; each records its arguments, one per line, in a log file.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/bin");
    // An unset PATH is saved as an empty string, and TearDown sets that back.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void stub(const std::string& name, int exit_code) {
    std::string file = dir_ + "/bin/" + name;
    // The stub writes its arguments to a .tmp file and then renames it to .log, so log() never
    // reads a half-written log. It exits with exit_code, which lets a test make a program fail.
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << dir_ << "/"
                        << name << ".tmp\nmv " << dir_ << "/" << name << ".tmp " << dir_ << "/"
                        << name << ".log\nexit " << exit_code << "\n";
    chmod(file.c_str(), 0755);
  }
  // The log of a stub once it has run (the hand-over is not waited for).
  std::string log(const std::string& name) {
    std::string file = dir_ + "/" + name + ".log";
    // Polls 500 times at 10 ms, about five seconds in all; a log that never appears reads as an
    // empty string, and the comparison fails.
    for (int i = 0; i < 500 && !fs::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_, old_path_;
};

TEST_F(FileManagerTest, FileIsShownSelectedOverDBus) {
  stub("gdbus", 0);
  stub("xdg-open", 0);
  std::string file = dir_ + "/my pic's.png";
  std::ofstream(file) << "x";
  // The name is joined with a backslash, yet the expected URI has a slash, with the space and the
  // apostrophe percent-encoded as %20 and %27.
  ASSERT_TRUE(show_in_file_manager(dir_ + "\\my pic's.png", true));
  std::string expected =
      "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
      "/org/freedesktop/FileManager1\n--method\n"
      "org.freedesktop.FileManager1.ShowItems\n['file://" +
      dir_ + "/my%20pic%27s.png']\n\n";
  EXPECT_EQ(log("gdbus"), expected);
}

TEST_F(FileManagerTest, WithoutAFileManagerTheFolderIsOpened) {
  // Both D-Bus stubs exit with 1, so the call falls back to opening the file's folder with
  // xdg-open.
  stub("gdbus", 1);
  stub("dbus-send", 1);
  stub("xdg-open", 0);
  std::ofstream(dir_ + "/a.png") << "x";
  ASSERT_TRUE(show_in_file_manager(dir_ + "/a.png", true));
  EXPECT_EQ(log("xdg-open"), dir_ + "\n");
}

TEST_F(FileManagerTest, FolderIsOpened) {
  stub("gdbus", 0);
  // With false, the path itself is handed to ShowFolders instead of being selected with ShowItems.
  ASSERT_TRUE(show_in_file_manager(dir_ + "/bin", false));
  EXPECT_NE(log("gdbus").find("ShowFolders\n['file://" + dir_ + "/bin']"), std::string::npos);
}

TEST(StartProgram, MissingProgramGivesTheOsText) {
  // A program absent from PATH fails at once, with the system's error text.
  auto r = start_program("tessera-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessera::platform
