// The file layer against hostile paths and files: U+0000 in a path, things that are not regular
// files, links at a write's target, writes killed half-way, a file size limit, and what killed
// runs left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace tessera::platform {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A read that blocks or never ends fails the test instead of hanging the run.
    alarm(60);
  }
  void TearDown() override {
    alarm(0);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::set<std::string> names(const std::string& rel = "") const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(rel.empty() ? dir_ : path(rel)))
      out.insert(e.path().filename().string());
    return out;
  }
  // Sets a file's times `seconds` into the past.
  void age(const std::string& rel, int seconds) const {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - seconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string dir_;
};

// Runs `body` in a child process and gives its wait status.
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(HostileFilesTest, EveryOperationRefusesAPathWithANul) {
  write("victim.txt", "precious");
  const std::string nul = std::string(1, '\0');
  const std::string victim = path("victim.txt") + nul + ".png";
  const std::string text(kNulInPathText);
  const uint8_t byte = 1;
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the failure text, or "ok"
  };
  auto text_of = [](const auto& r) -> std::string { return r ? "ok" : r.error(); };
  const Case cases[] = {
      {"file_info", [&] { return text_of(file_info(victim)); }},
      {"read_file", [&] { return text_of(read_file(victim)); }},
      {"ReadableFile", [&] { return text_of(ReadableFile::open(victim)); }},
      {"write_file_atomic",
       [&] {
         return text_of(write_file_atomic(victim, {&byte, 1}));
       }},
      {"AtomicFile::create", [&] { return text_of(AtomicFile::create(victim)); }},
      {"AtomicFile::create_new", [&] { return text_of(AtomicFile::create_new(victim)); }},
      {"create_new_file", [&] { return text_of(create_new_file(path("new") + nul + ".png")); }},
      {"remove_file", [&] { return text_of(remove_file(victim)); }},
      {"create_dir_all", [&] { return text_of(create_dir_all(path("made") + nul + "/deeper")); }},
      {"DirListing", [&] { return text_of(DirListing::open(dir_ + nul + "junk")); }},
      {"start_program", [&] { return text_of(start_program("true", {victim})); }},
      {"show_in_file_manager", [&] { return text_of(show_in_file_manager(victim, true)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), text) << c.what;
  EXPECT_FALSE(is_regular_file(victim));
  EXPECT_EQ(create_new_file_code(path("new") + nul + ".png"), EINVAL);
  // Nothing named by the part before the NUL was touched or made.
  EXPECT_EQ(read("victim.txt"), "precious");
  EXPECT_EQ(names(), std::set<std::string>{"victim.txt"});
  // A commit under a name with a NUL fails the same way and leaves nothing.
  auto file = AtomicFile::create_new(path("victim.txt"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write({&byte, 1}));
  EXPECT_EQ(text_of(file->commit_new(victim)), text);
  EXPECT_EQ(read("victim.txt"), "precious");
  EXPECT_EQ(names(), std::set<std::string>{"victim.txt"});
}

TEST_F(HostileFilesTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", path("zero.png"));
  fs::create_symlink("/dev/null", path("null.png"));
  fs::create_directory(path("folder.png"));
  fs::create_symlink(path("folder.png"), path("folder-link.png"));
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path("socket.png").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
  }
  write("real.png", "0123456789");
  fs::create_symlink(path("real.png"), path("real-link.png"));

  const std::string not_regular(kNotRegularText), is_dir = "Is a directory (os error 21)";
  const std::pair<const char*, std::string> cases[] = {
      {"fifo.png", not_regular},
      {"zero.png", not_regular},
      {"null.png", not_regular},
      {"socket.png", not_regular},
      {"folder.png", is_dir},
      {"folder-link.png", is_dir},
      {"missing.png", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadableFile::open(path(name)).error(), text);
    EXPECT_EQ(read_file(path(name)).error(), text);
    std::vector<uint8_t> buffer;
    EXPECT_EQ(read_file_into(path(name), buffer).error(), text);
  }
  // The same through a listing: every entry but the regular file and the link to it is refused.
  auto listing = DirListing::open(dir_);
  ASSERT_TRUE(listing);
  std::set<std::string> opened;
  while (auto entry = listing->next()) {
    ASSERT_TRUE(*entry);
    auto file = listing->open_entry(**entry);
    if (!file) continue;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(file->read_all(bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    opened.insert((*entry)->name);
  }
  EXPECT_EQ(opened, (std::set<std::string>{"real.png", "real-link.png"}));
}

TEST_F(HostileFilesTest, ReadsStopAtTheSizeTheFileHadWhenOpened) {
  write("grows.bin", "0123456789");
  auto file = ReadableFile::open(path("grows.bin"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 10u);
  std::ofstream(path("grows.bin"), std::ios::binary | std::ios::app) << "more bytes";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(file->read_all(bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
  std::vector<uint8_t> tail(8);
  EXPECT_EQ(file->read_at(6, tail).value(), 4u);
  EXPECT_EQ(file->read_at(10, tail).value(), 0u);
  EXPECT_EQ(file->read_at(1000, tail).value(), 0u);
}

TEST_F(HostileFilesTest, AReplacedLinkStaysALinkAndItsTargetGetsTheBytes) {
  fs::create_directories(path("real/deeper"));
  fs::create_directory(path("links"));
  write("real/a.png", "old a");
  chmod(path("real/a.png").c_str(), 0640);
  write("real/deeper/b.png", "old b");
  struct Case {
    const char* link;
    std::string points_to;  // as the link holds it
    const char* target;     // the file that must receive the bytes
  };
  const Case cases[] = {
      {"links/absolute.png", path("real/a.png"), "real/a.png"},
      {"links/relative.png", "../real/deeper/b.png", "real/deeper/b.png"},
      {"links/chain.png", "absolute.png", "real/a.png"},            // link -> link -> file
      {"links/dangling.png", "../real/made.png", "real/made.png"},  // the target is created
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    if (!fs::is_symlink(path(c.link))) fs::create_symlink(c.points_to, path(c.link));
    const std::string text = "new " + std::to_string(++round);
    ASSERT_TRUE(write_file_atomic(path(c.link), bytes_of(text)));
    EXPECT_TRUE(fs::is_symlink(path(c.link)));
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), c.points_to);
    EXPECT_EQ(read(c.target), text);
  }
  EXPECT_EQ(fs::status(path("real/a.png")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file anywhere.
  EXPECT_EQ(names("real"), (std::set<std::string>{"a.png", "deeper", "made.png"}));
  EXPECT_EQ(names("real/deeper"), std::set<std::string>{"b.png"});
  EXPECT_EQ(names("links"),
            (std::set<std::string>{"absolute.png", "relative.png", "chain.png", "dangling.png"}));
  // A loop of links is an error, not a hang, and writes nothing.
  fs::create_symlink("loop2.png", path("links/loop1.png"));
  fs::create_symlink("loop1.png", path("links/loop2.png"));
  EXPECT_EQ(write_file_atomic(path("links/loop1.png"), bytes_of("x")).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(names("links").size(), 6u);
}

TEST_F(HostileFilesTest, NewFilesTakeOnlyAFreeNameAndReplaceNothing) {
  write("a.png", "old");
  fs::create_symlink(path("elsewhere.png"), path("a_1.png"));  // dangling: a name all the same
  auto file = AtomicFile::create_new(path("a.png"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(bytes_of("first")));
  EXPECT_EQ(file->commit_new(path("a.png")).value(), false);
  EXPECT_EQ(file->commit_new(path("a_1.png")).value(), false);
  EXPECT_EQ(file->commit_new(path("a_2.png")).value(), true);
  EXPECT_EQ(read("a_2.png"), "first");
  EXPECT_EQ(read("a.png"), "old");
  EXPECT_FALSE(fs::exists(path("elsewhere.png")));  // the link was not written through
  // A file that finds no free name leaves nothing.
  {
    auto abandoned = AtomicFile::create_new(path("a.png"));
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write(bytes_of("second")));
    EXPECT_EQ(abandoned->commit_new(path("a_2.png")).value(), false);
  }
  EXPECT_EQ(names(), (std::set<std::string>{"a.png", "a_1.png", "a_2.png"}));
  // A free name is taken as it is, separators as given.
  auto fresh = AtomicFile::create_new(dir_ + "\\fresh.png");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write(bytes_of("fresh")));
  EXPECT_EQ(fresh->commit_new(dir_ + "\\fresh.png").value(), true);
  EXPECT_EQ(read("fresh.png"), "fresh");
}

TEST_F(HostileFilesTest, AWriterKilledHalfWayLeavesNothing) {
  write("target.png", "old");
  const std::string big(1 << 20, 'x');
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "new name" : "replace");
    const int status = in_child([&] {
      auto file = fresh ? AtomicFile::create_new(path("target.png"))
                        : AtomicFile::create(path("target.png"));
      if (!file || !file->write(bytes_of(big))) return 1;
      raise(SIGKILL);
      return 2;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(names(), std::set<std::string>{"target.png"});
    EXPECT_EQ(read("target.png"), "old");
  }
}

TEST_F(HostileFilesTest, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
  write("t.bin", "old");
  const std::string big(100000, 'x');
  std::string target = path("t.bin");
  // In a child with the default disposition of SIGXFSZ, which ends a process that writes past
  // its limit unless the program has set it aside.
  const int status = in_child([&] {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit small = {4096, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    auto r = write_file_atomic(target, bytes_of(big));
    return !r && r.error() == "File too large (os error 27)" ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read("t.bin"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"t.bin"});
}

// Where a file system has no unnamed files, writes go through a hidden temporary: the same
// results, and nothing left after a failure. The test's own open() refuses unnamed files; the
// file size limit is set in a child.
TEST_F(HostileFilesTest, WithoutUnnamedFilesAHiddenTemporaryDoesTheSame) {
  write("t.png", "old");
  write("k.png", "old");
  faults::refuse_unnamed_files = true;
  faults::unnamed_refused = 0;
  EXPECT_TRUE(write_file_atomic(path("t.png"), bytes_of("replaced")));
  for (const char* text : {"kept 1", "kept 2"}) {
    auto file = AtomicFile::create_new(path("k.png"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of(text)));
    EXPECT_EQ(file->commit_new(path("k.png")).value(), false);
    EXPECT_EQ(file->commit_new(path("k_1.png")).value(), text == std::string("kept 1"));
    if (text != std::string("kept 1")) EXPECT_EQ(file->commit_new(path("k_2.png")).value(), true);
  }
  // A failed write and an abandoned one leave nothing.
  const int status = in_child([&] {
    struct rlimit small;
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 16;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 4;
    return write_file_atomic(path("t.png"), bytes_of(std::string(1000, 'x'))) ? 5 : 0;
  });
  {
    auto file = AtomicFile::create_new(path("k.png"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes_of("abandoned")));
  }
  faults::refuse_unnamed_files = false;
  EXPECT_EQ(faults::unnamed_refused.load(), 4);  // every write of this process went the other way
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read("t.png"), "replaced");
  EXPECT_EQ(read("k.png"), "old");
  EXPECT_EQ(read("k_1.png"), "kept 1");
  EXPECT_EQ(read("k_2.png"), "kept 2");
  EXPECT_EQ(names(), (std::set<std::string>{"t.png", "k.png", "k_1.png", "k_2.png"}));
}

// A replaced file is flushed before it takes the old one's place, and its folder after; a flush
// that fails (a full disk or a failing device, found only then) leaves the old file.
TEST_F(HostileFilesTest, AReplacingWriteIsFlushedAndAFailedFlushKeepsTheOldFile) {
  write("t.png", "old");
  faults::files_flushed = faults::folders_flushed = 0;
  ASSERT_TRUE(write_file_atomic(path("t.png"), bytes_of("new")));
  EXPECT_EQ(read("t.png"), "new");
  EXPECT_EQ(faults::files_flushed.load(), 1);
  EXPECT_EQ(faults::folders_flushed.load(), 1);
  faults::fsync_error = EIO;
  auto failed = write_file_atomic(path("t.png"), bytes_of("lost"));
  faults::fsync_error = 0;
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read("t.png"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"t.png"});
}

// Only a regular file (or nothing) is replaced at the end of a link chain: a rename over a FIFO
// or a device would put a file in its place.
TEST_F(HostileFilesTest, AWriteThroughALinkToSomethingNotARegularFileIsRefused) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  fs::create_symlink(path("fifo"), path("fifo-link.png"));
  fs::create_symlink("fifo-link.png", path("chain.png"));
  std::vector<std::string> cases = {"fifo-link.png", "chain.png", "fifo"};
  // A device node of the test's own (needs the right to make one).
  if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    fs::create_symlink(path("null"), path("null-link.png"));
    cases.push_back("null-link.png");
  } else {
    std::cout << "no device node: its case is left out (" << std::strerror(errno) << ")\n";
  }
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(write_file_atomic(path(name), bytes_of("x")).error(), kNotRegularText);
    EXPECT_EQ(AtomicFile::create(path(name)).error(), kNotRegularText);
  }
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  if (fs::exists(path("null-link.png"))) EXPECT_TRUE(fs::is_character_file(path("null")));
  EXPECT_EQ(names().size(), cases.size() + (cases.size() == 4 ? 1 : 0));
}

TEST_F(HostileFilesTest, SweepRemovesOnlyStaleTemporariesOfOurOwn) {
  fs::create_directory(path("out"));
  const std::string old_temp = "out/.tessera-0123456789abcdef.tmp";
  write(old_temp, "half a result");
  age(old_temp, 3600);
  write("out/.tessera-fedcba9876543210.tmp", "being written");  // young: a live writer's
  for (const char* foreign : {"out/.tessera-notours.tmp", "out/.tessera-0123456789ABCDEF.tmp",
                              "out/.tessera-0123456789abcdef.tmp.png"}) {
    write(foreign, "x");
    age(foreign, 3600);
  }
  // A user's empty files with image names, however old, are not ours to remove.
  for (const char* empty : {"out/notes.jpg", "out/draft.png", "out/claim.png"}) {
    write(empty, "");
    age(empty, 3600);
  }
  write("out/result.png", "a result");
  age("out/result.png", 3600);
  write("out/.tessera-00000000000000aa.tmp", "");
  fs::create_hard_link(path("out/.tessera-00000000000000aa.tmp"), path("out/shared"));
  age("out/.tessera-00000000000000aa.tmp", 3600);
  const std::set<std::string> all = names("out");

  sweep_leftovers(path("out"));
  std::set<std::string> expected = all;
  expected.erase(".tessera-0123456789abcdef.tmp");
  EXPECT_EQ(names("out"), expected);
  // Each folder is looked at once per process.
  write(old_temp, "again");
  age(old_temp, 3600);
  sweep_leftovers(path("out"));
  EXPECT_TRUE(fs::exists(path(old_temp)));
}

}  // namespace
}  // namespace tessera::platform
