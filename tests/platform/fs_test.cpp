/*
 * Tests the platform file layer: OS error texts, base64 output checked against libsodium, and file
 * functions in a fresh temporary directory per test. The file checks cover backslash separators,
 * read errors, reading into a reused buffer, directory creation, exclusive creation, atomic writes
 * and their failures, and directory listing.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;

namespace tessera::platform {
namespace {

// SetUp makes a unique /tmp directory with mkdtemp, and TearDown removes it with everything
// inside. The write and read helpers use std streams rather than the layer, so the checks do not
// rely on the code under test.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The directory's entry names, used to show that no temporary file is left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string dir_;
};

TEST(OsError, MessageThenCode) {
  // Texts take the form "message (os error N)".
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(20), "Not a directory (os error 20)");
}

TEST(Base64, StandardPadded) {
  auto enc = [](std::string s) {
    return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  // Bytes 0xFB 0xFF produce both '+' and '/' of the standard alphabet.
  EXPECT_EQ(enc("\xfb\xff"), "+/8=");
}

// Every byte value in every position of a group, and every tail length, against libsodium.
TEST(Base64, AgreesWithLibsodiumOnLongInputs) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<uint8_t> bytes;
  // Gives position 0, 1 and 2 of each 3-byte group offsets of 0, 85 and 170 on top of i / 3, so
  // the bytes vary in every position; for example, i = 4 gives 1 + 85 = 86. The array holds 770
  // bytes.
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(uint8_t(i / 3 + 85 * (i % 3)));
  for (size_t len :
       {size_t(0), size_t(1), size_t(2), size_t(3), size_t(767), size_t(768), bytes.size()}) {
    // sodium_base64_ENCODED_LEN counts the terminating NUL, which is removed below.
    std::string expected(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(expected.data(), expected.size(), bytes.data(), len,
                      sodium_base64_VARIANT_ORIGINAL);
    expected.pop_back();  // the NUL
    EXPECT_EQ(base64_encode({bytes.data(), len}), expected) << len;
    std::string appended = "data:";
    // base64_append must add to the end and leave the existing prefix intact.
    base64_append(appended, {bytes.data(), len});
    EXPECT_EQ(appended, "data:" + expected) << len;
  }
}

TEST_F(FsTest, BackslashIsASeparatorInTheFileLayer) {
  fs::create_directory(path("pics"));
  write("pics/a.png", "abc");
  // Mixes a '/' path with a backslash before the file name.
  std::string mixed = dir_ + "/pics\\a.png";
  auto info = file_info(mixed);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 3u);
  auto bytes = read_file(mixed);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
}

TEST_F(FsTest, ReadErrorsAreOsTexts) {
  EXPECT_EQ(read_file(path("missing")).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(file_info(path("missing")).error(), "No such file or directory (os error 2)");
  // Reading a directory gives the EISDIR text; an empty file reads as an empty result, not an
  // error.
  EXPECT_EQ(read_file(dir_).error(), "Is a directory (os error 21)");
  write("empty", "");
  auto empty = read_file(path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsTest, ReadsLargeFilesWholeIntoAReusedBuffer) {
  std::string big(300000, 'x');
  big[299999] = 'y';
  write("big", big);
  std::vector<uint8_t> buffer;
  // 300000 bytes must be read whole, shown by the last byte 'y'.
  ASSERT_TRUE(read_file_into(path("big"), buffer));
  ASSERT_EQ(buffer.size(), big.size());
  EXPECT_EQ(buffer.back(), 'y');
  write("small", "ab");
  // Reading a smaller file into the same buffer must shrink it to 2 bytes rather than leave old
  // content.
  ASSERT_TRUE(read_file_into(path("small"), buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ab");
}

TEST_F(FsTest, CreateDirAll) {
  // Backslashes count as separators here too, so x/y/z is created.
  EXPECT_TRUE(create_dir_all(dir_ + "\\x\\y/z"));
  EXPECT_TRUE(fs::is_directory(path("x/y/z")));
  EXPECT_TRUE(create_dir_all(path("x/y")));  // existing: fine
  EXPECT_TRUE(create_dir_all(""));
  write("file", "1");
  // A path that is a file fails with EEXIST; a file in the middle of a path fails with ENOTDIR.
  EXPECT_EQ(create_dir_all(path("file")).error(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(path("file/sub/deeper")).error(), "Not a directory (os error 20)");
}

TEST_F(FsTest, CreateNewFileIsExclusive) {
  ASSERT_TRUE(create_new_file(path("r.png")));
  // A second create of the same name fails with EEXIST.
  EXPECT_EQ(create_new_file(path("r.png")).error(), "File exists (os error 17)");
  EXPECT_TRUE(remove_file(path("r.png")));
  EXPECT_FALSE(fs::exists(path("r.png")));
}

TEST_F(FsTest, AtomicWriteReplacesOnlyWhenComplete) {
  write("t.bin", "old content");
  // Mode 0640 must survive the replacement: owner read and write, group read.
  chmod(path("t.bin").c_str(), 0640);
  std::string text = "new";
  ASSERT_TRUE(write_file_atomic(path("t.bin"), {reinterpret_cast<const uint8_t*>(text.data()), 3}));
  EXPECT_EQ(read("t.bin"), "new");
  EXPECT_EQ(fs::status(path("t.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), std::set<std::string>{"t.bin"});  // no temporary file left

  // An abandoned write leaves the target as it was and no temporary file behind.
  {
    // The file leaves scope after a write with no further call, which must discard the temporary
    // file and keep the target.
    auto file = AtomicFile::create(path("t.bin"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write({reinterpret_cast<const uint8_t*>("partial"), 7}));
  }
  EXPECT_EQ(read("t.bin"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"t.bin"});
}

TEST_F(FsTest, AtomicWriteFailuresLeaveEverythingWhole) {
  fs::create_directory(path("folder"));
  write("folder/inside", "keep");
  const uint8_t byte = 1;
  // A directory target fails with EISDIR and leaves its contents untouched; a file used as a
  // parent fails with ENOTDIR.
  EXPECT_EQ(write_file_atomic(path("folder"), {&byte, 1}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read("folder/inside"), "keep");
  write("file", "keep");
  EXPECT_EQ(write_file_atomic(path("file/x.png"), {&byte, 1}).error(),
            "Not a directory (os error 20)");
  EXPECT_EQ(read("file"), "keep");
  EXPECT_EQ(names(), (std::set<std::string>{"file", "folder"}));
}

TEST_F(FsTest, AFailedWriteLeavesTheOldFileWhole) {
  // A file size limit makes writes fail part-way, as a full disk does (root is bound by it too).
  write("t.bin", "old content");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going past the limit makes write fail with EFBIG instead of ending
  // the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<uint8_t> big(100000, 7);
  auto r = write_file_atomic(path("t.bin"), big);
  // The limit and handler are restored before any assertion, so a failing check cannot leave them
  // in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read("t.bin"), "old content");
  EXPECT_EQ(names(), std::set<std::string>{"t.bin"});
}

TEST_F(FsTest, ListingGivesNamesAndEnds) {
  write("a.png", "");
  fs::create_directory(path("sub"));
  // A trailing backslash is accepted as a separator.
  auto listing = DirListing::open(dir_ + "\\");
  ASSERT_TRUE(listing);
  std::set<std::string> seen;
  // next yields an empty value at the end and otherwise a result per entry; every entry must be a
  // success, and "." and ".." never appear.
  while (auto entry = listing->next()) {
    ASSERT_TRUE(*entry);
    seen.insert((*entry)->name);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.png", "sub"}));
  // After the end, next stays empty.
  EXPECT_FALSE(listing->next());
  EXPECT_EQ(DirListing::open(path("missing")).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessera::platform
