// The single and bulk frames: output names, answers, counts, failures that leave files whole.
#include "commands/jobs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "test_images.h"

namespace tessera::commands {
namespace {

using imaging::ColorType;
using imaging::Image;
using namespace testing;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_image(dir_ / "src.png", 16, 12, imaging::Format::Png);
    write_image(dir_ / "src.jpg", 16, 12, imaging::Format::Jpeg);
  }
  CropTask crop(const std::string& src, const std::string& save) const {
    return {src, 2, 2, 10, 8, save};
  }
  std::string dir(const std::string& rel) const { return dir_ / rel; }
  ScratchDir dir_;
};

TEST_F(JobsTest, CropSingleReplacesOrChoosesAFreeName) {
  write_text(dir("out.png"), "old");
  auto replaced = crop_single(crop(dir("src.png"), dir("out.png")), false);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, dir("out.png"));
  EXPECT_EQ(decode_file(dir("out.png")).width(), 8u);

  // Kept originals: a free save path is answered unchanged, a taken one gets the next free name.
  auto fresh = crop_single(crop(dir("src.png"), dir("crp_pics\\new.png")), true);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, dir("crp_pics\\new.png"));
  EXPECT_TRUE(fs::exists(dir("crp_pics/new.png")));
  const std::string before = read_text(dir("out.png"));
  auto next = crop_single(crop(dir("src.png"), dir("out.png")), true);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, dir("out_1.png"));
  EXPECT_EQ(read_text(dir("out.png")), before);
  EXPECT_EQ(decode_file(dir("out_1.png")).height(), 6u);
}

TEST_F(JobsTest, SingleFailuresNameTheSource) {
  const std::string missing = dir("missing.png");
  EXPECT_EQ(crop_single(crop(missing, dir("x.png")), false).error(), "Failed to crop: " + missing);
  EXPECT_EQ(crop_single(crop(missing, dir("x.png")), true).error(), "Failed to crop: " + missing);
  // The parent folder cannot be made: the folder's text, and the worker does not run.
  write_text(dir("file"), "x");
  EXPECT_EQ(crop_single(crop(dir("src.png"), dir("file/sub/x.png")), true).error(),
            "Not a directory (os error 20)");
  MergeTask merge;
  merge.base_path = missing;
  merge.wm_path = missing;
  merge.save_path = dir("m.png");
  EXPECT_EQ(merge_single(merge, false).error(), "Failed to merge: " + missing);
  ReduceTask reduce;
  reduce.src_path = missing;
  reduce.save_path = dir("r.png");
  reduce.output_format = "original";
  EXPECT_EQ(reduce_single(reduce, false).error(), "Failed to reduce: " + missing);
}

TEST_F(JobsTest, BulkCountsAndOutputFolder) {
  EXPECT_EQ(reduce_bulk({}, true, ""), 0u);
  EXPECT_EQ(crop_bulk({}, false, dir("made/deeper")), 0u);
  EXPECT_TRUE(fs::is_directory(dir("made/deeper")));

  write_text(dir("file"), "x");
  EXPECT_EQ(crop_bulk({crop(dir("src.png"), dir("never.png"))}, true, dir("file/out")).error(),
            "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(dir("never.png")));

  std::vector<CropTask> tasks;
  for (int i = 0; i < 5; ++i) {
    const std::string src = i == 1 || i == 3 ? dir("missing.png") : dir("src.png");
    tasks.push_back(crop(src, dir("crp_pics/o" + std::to_string(i) + ".png")));
  }
  EXPECT_EQ(crop_bulk(tasks, true, dir("crp_pics")), 3u);
  // Failed tasks leave no empty claim behind.
  EXPECT_EQ(names_in(dir("crp_pics")), (std::set<std::string>{"o0.png", "o2.png", "o4.png"}));
}

TEST_F(JobsTest, BulkNamesStayDistinctForEqualSavePaths) {
  fs::create_directories(dir("out"));
  write_text(dir("out/same.png"), "old");
  std::vector<CropTask> tasks(8, crop(dir("src.png"), dir("out/same.png")));
  tasks.push_back(crop(dir("src.png"), dir("out/free.png")));
  tasks.push_back(crop(dir("src.png"), dir("out/free.png")));
  EXPECT_EQ(crop_bulk(tasks, true, dir("out")), 10u);
  const auto names = names_in(dir("out"));
  EXPECT_EQ(names.size(), 11u);  // the old file and ten results
  EXPECT_EQ(read_text(dir("out/same.png")), "old");
  for (const auto& n : names) {
    if (n != "same.png") {
      EXPECT_EQ(decode_file(dir("out/" + n)).width(), 8u) << n;
    }
  }
}

TEST_F(JobsTest, BulkWithEqualSavePathsAndReplacementLeavesOneCompleteFile) {
  std::vector<CropTask> tasks;
  for (int i = 0; i < 12; ++i) tasks.push_back({dir("src.png"), 0, 0, 4 + i, 3, dir("one.png")});
  EXPECT_EQ(crop_bulk(tasks, false, ""), 12u);
  EXPECT_EQ(decode_file(dir("one.png")).width(), 15u);  // the last task of the list
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"src.png", "src.jpg", "one.png"}));
}

TEST_F(JobsTest, MergeAndReduceRunInTheSameFrames) {
  write_image(dir("wm.png"), 4, 4, imaging::Format::Png);
  MergeTask merge;
  merge.base_path = dir("src.png");
  merge.wm_path = dir("wm.png");
  merge.wm_w = merge.wm_h = 4;
  merge.x = merge.y = 2;
  merge.opacity = 0.5f;
  merge.perspective = 1;
  merge.save_path = dir("mrg_pics/src.png");
  MergeTask broken = merge;
  broken.base_path = dir("missing.png");
  // The failing task may claim a name before the others and give it up again, so which two
  // names of the series are used depends on the order the pool runs the tasks in.
  EXPECT_EQ(merge_bulk({merge, merge, broken}, true, dir("mrg_pics")), 2u);
  auto merged = names_in(dir("mrg_pics"));
  EXPECT_EQ(merged.size(), 2u);
  auto single = merge_single(merge, true);
  ASSERT_TRUE(single) << single.error();
  EXPECT_FALSE(merged.count(fs::path(*single).filename().string()));
  EXPECT_EQ(decode_file(*single).width(), 16u);

  ReduceTask reduce;
  reduce.src_path = dir("src.png");
  reduce.save_path = dir("rds_pics/src.jpg");
  reduce.resize_pct = -50;
  reduce.output_format = "jpeg";
  ReduceTask missing = reduce;
  missing.src_path = dir("missing.png");
  EXPECT_EQ(reduce_bulk({reduce, missing, reduce}, true, dir("rds_pics")), 2u);
  auto reduced = names_in(dir("rds_pics"));
  EXPECT_EQ(reduced.size(), 2u);
  for (const auto& n : reduced) EXPECT_EQ(decode_file(dir("rds_pics/" + n)).width(), 8u) << n;
}

TEST_F(JobsTest, FailedTasksLeaveExistingFilesWhole) {
  fs::create_directory(dir("folder.png"));
  write_text(dir("folder.png/inside"), "kept");
  write_text(dir("plain"), "kept");
  write_text(dir("old.xyz"), "kept");
  std::vector<CropTask> tasks = {
      crop(dir("src.png"), dir("folder.png")),   // a folder stands at the save path
      crop(dir("src.png"), dir("plain/x.png")),  // below a file: nobody can write there
      crop(dir("src.png"), dir("old.xyz")),      // no writable format
      crop(dir("src.jpg"), dir("plain/y.jpg")),
  };
  EXPECT_EQ(crop_bulk(tasks, false, ""), 0u);
  EXPECT_EQ(read_text(dir("folder.png/inside")), "kept");
  EXPECT_EQ(read_text(dir("plain")), "kept");
  EXPECT_EQ(read_text(dir("old.xyz")), "kept");
  EXPECT_EQ(names_in(dir_.path()),
            (std::set<std::string>{"src.png", "src.jpg", "folder.png", "plain", "old.xyz"}));
  EXPECT_EQ(names_in(dir("folder.png")), std::set<std::string>{"inside"});
}

TEST_F(JobsTest, AFullDiskFailsTheTaskAndKeepsTheOldFile) {
  write_text(dir("old.png"), "precious");
  // A file size limit makes the write fail part-way, as a full disk does (root included).
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto single = crop_single(crop(dir("src.png"), dir("old.png")), false);
  auto bulk = crop_bulk(
      {crop(dir("src.png"), dir("old.png")), crop(dir("src.jpg"), dir("new.jpg"))}, false, "");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(single.error(), "Failed to crop: " + dir("src.png"));
  EXPECT_EQ(bulk, 0u);
  EXPECT_EQ(read_text(dir("old.png")), "precious");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"src.png", "src.jpg", "old.png"}));
}

}  // namespace
}  // namespace tessera::commands
