// The single and bulk frames: output names, answers, counts, failures that leave files whole.
#include "commands/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "commands/dispatch.h"
#include "commands/job_frames.h"
#include "commands/reduce.h"
#include "imaging/io.h"
#include "platform/fs.h"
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

TEST_F(JobsTest, PathsWithANulWriteNothing) {
  write_text(dir("victim.txt"), "precious");
  const std::string nul(1, '\0');
  const std::string victim = dir("victim.txt") + nul + ".png";
  ReduceTask reduce;
  reduce.src_path = dir("src.png");
  reduce.save_path = dir("x.sh") + nul + ".jpg";
  reduce.output_format = "jpeg";
  ReduceTask pdf = reduce;
  pdf.save_path = victim;
  pdf.output_format = "pdf";
  MergeTask merge;
  merge.base_path = dir("src.png");
  merge.wm_path = dir("src.jpg");
  merge.wm_w = merge.wm_h = 4;
  merge.opacity = 1;
  merge.perspective = 1;
  merge.save_path = victim;
  MergeTask merge_wm = merge;  // the part before the NUL is a real image: not read
  merge_wm.wm_path = dir("src.jpg") + nul + ".png";
  merge_wm.save_path = dir("merged.png");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "replaced");
    EXPECT_EQ(crop_single(crop(dir("src.png"), victim), keep).error(),
              "Failed to crop: " + dir("src.png"));
    EXPECT_FALSE(crop_single(crop(dir("src.png") + nul + ".jpg", dir("c.png")), keep));
    EXPECT_FALSE(reduce_single(reduce, keep));
    EXPECT_FALSE(reduce_single(pdf, keep));
    EXPECT_FALSE(merge_single(merge, keep));
    EXPECT_FALSE(merge_single(merge_wm, keep));
    EXPECT_EQ(crop_bulk({crop(dir("src.png"), victim), crop(dir("src.png") + nul, dir("c.png"))},
                        keep, ""),
              0u);
    EXPECT_EQ(reduce_bulk({reduce, pdf}, keep, ""), 0u);
    EXPECT_EQ(merge_bulk({merge, merge_wm}, keep, ""), 0u);
  }
  // An output folder with a NUL: nothing is made, no task runs.
  EXPECT_EQ(
      crop_bulk({crop(dir("src.png"), dir("made/c.png"))}, true, dir("made") + nul + "/x").error(),
      platform::kNulInPathText);
  EXPECT_EQ(read_text(dir("victim.txt")), "precious");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"src.png", "src.jpg", "victim.txt"}));
}

TEST_F(JobsTest, AReRunNeverLosesAResult) {
  // A kept run over camera-numbered files, run twice: the second run's names are past the
  // ten last-digit variants of every name.
  std::vector<CropTask> tasks;
  for (int n = 1; n <= 30; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "crp_pics/DSC_%04d.png", n);
    tasks.push_back(crop(dir("src.png"), dir(name)));
  }
  EXPECT_EQ(crop_bulk(tasks, true, dir("crp_pics")), 30u);
  EXPECT_EQ(crop_bulk(tasks, true, dir("crp_pics")), 30u);
  EXPECT_EQ(names_in(dir("crp_pics")).size(), 60u);
  EXPECT_TRUE(fs::exists(dir("crp_pics/DSC_0011_1.png")));
  // Fourteen tasks with one save path give fourteen files: the first names of its series.
  std::vector<CropTask> same(14, crop(dir("src.png"), dir("one/same.png")));
  EXPECT_EQ(crop_bulk(same, true, dir("one")), 14u);
  std::set<std::string> expected = {"same.png"};
  for (int i = 0; i <= 12; ++i) expected.insert("same_" + std::to_string(i) + ".png");
  EXPECT_EQ(names_in(dir("one")), expected);
  for (const auto& n : expected) EXPECT_EQ(decode_file(dir("one/" + n)).width(), 8u) << n;
  // The single command answers the name it wrote.
  auto single = crop_single(crop(dir("src.png"), dir("one/same.png")), true);
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(*single, dir("one/same_13.png"));
}

TEST_F(JobsTest, ALinkAtTheSavePathIsWrittenThroughWhenSourcesAreReplaced) {
  fs::create_directories(dir("real"));
  fs::create_directories(dir("links"));
  write_image(dir("real/a.png"), 16, 12, imaging::Format::Png);
  write_image(dir("real/b.png"), 16, 12, imaging::Format::Png);
  fs::create_symlink(dir("real/a.png"), dir("links/a.png"));
  fs::create_symlink("../real/b.png", dir("links/b.png"));
  auto single = crop_single(crop(dir("links/a.png"), dir("links/a.png")), false);
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(*single, dir("links/a.png"));
  EXPECT_EQ(crop_bulk({crop(dir("links/b.png"), dir("links/b.png"))}, false, ""), 1u);
  ReduceTask pdf;
  pdf.src_path = dir("src.png");
  pdf.save_path = dir("links/c.pdf");
  pdf.output_format = "pdf";
  fs::create_symlink("../real/c.pdf", dir("links/c.pdf"));  // dangling: the target is made
  ASSERT_TRUE(reduce_single(pdf, false));
  for (const char* name : {"a.png", "b.png", "c.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(dir("links/") + name));
    EXPECT_TRUE(fs::is_regular_file(dir("real/") + name));
  }
  EXPECT_EQ(decode_file(dir("real/a.png")).width(), 8u);
  EXPECT_EQ(decode_file(dir("real/b.png")).height(), 6u);
  EXPECT_EQ(read_text(dir("real/c.pdf")).substr(0, 5), "%PDF-");
  EXPECT_EQ(names_in(dir("real")), (std::set<std::string>{"a.png", "b.png", "c.pdf"}));
  EXPECT_EQ(names_in(dir("links")), (std::set<std::string>{"a.png", "b.png", "c.pdf"}));
  // With the sources kept, a link is a taken name like any other: passed over, not followed.
  auto kept = crop_single(crop(dir("src.png"), dir("links/a.png")), true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir("links/a_1.png"));
  EXPECT_EQ(decode_file(dir("real/a.png")).width(), 8u);
}

TEST_F(JobsTest, StaleTemporariesOfKilledRunsGoAndNothingElse) {
  fs::create_directories(dir("crp_pics"));
  auto age = [&](const std::string& rel) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - 3600;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, dir(rel).c_str(), t, 0), 0);
  };
  write_text(dir("crp_pics/.tessera-00000000deadbeef.tmp"), std::string(5000, 'x'));
  age("crp_pics/.tessera-00000000deadbeef.tmp");
  // A user's empty files with image names, long untouched, one of them the save path's name.
  for (const char* empty : {"crp_pics/notes.jpg", "crp_pics/draft.png", "crp_pics/src.png"}) {
    write_text(dir(empty), "");
    age(empty);
  }
  EXPECT_EQ(crop_bulk({crop(dir("src.png"), dir("crp_pics/src.png"))}, true, dir("crp_pics")), 1u);
  EXPECT_EQ(names_in(dir("crp_pics")),
            (std::set<std::string>{"notes.jpg", "draft.png", "src.png", "src_1.png"}));
  EXPECT_EQ(fs::file_size(dir("crp_pics/src.png")), 0u);
  EXPECT_EQ(decode_file(dir("crp_pics/src_1.png")).width(), 8u);
  // Beside replaced sources likewise.
  write_text(dir(".tessera-0123456789abcdef.tmp"), "half");
  age(".tessera-0123456789abcdef.tmp");
  write_text(dir("empty.png"), "");
  age("empty.png");
  EXPECT_TRUE(crop_single(crop(dir("src.png"), dir("src.png")), false));
  EXPECT_EQ(names_in(dir_.path()),
            (std::set<std::string>{"src.png", "src.jpg", "crp_pics", "empty.png"}));
}

// Sources above the size read into a thread's kept buffer, one of which another process keeps
// shrinking and growing back while a bulk run reads it (as a sync tool or an editor writing over
// it does): that task fails, the others are written, and the process lives.
TEST_F(JobsTest, ASourceShrunkWhileABulkRunReadsItFailsOnlyItsTasks) {
  const std::string header = "P5\n8192 8193\n255\n";  // just above 64 MiB
  const uint64_t size = header.size() + uint64_t(8192) * 8193;
  for (const char* name : {"a.pgm", "b.pgm", "victim.pgm"}) {
    write_text(dir(name), header);
    fs::resize_file(dir(name), size);  // a hole: no disk
  }
  // The victim several times over, so that some of its reads begin while it is whole.
  std::vector<CropTask> tasks;
  for (const char* src : {"a", "victim", "victim", "victim", "b", "victim", "victim", "victim"})
    tasks.push_back({dir(std::string(src) + ".pgm"), 100, 100, 108, 106,
                     dir("out-" + std::to_string(tasks.size()) + "-" + src + ".png")});
  std::atomic<bool> done{false};
  std::thread shrinker([&] {
    const int fd = ::open(dir("victim.pgm").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Short and whole by turns: a read of all of it always meets a short moment.
    while (!done) {
      ASSERT_EQ(::ftruncate(fd, 4096), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
  });
  auto count = crop_bulk(tasks, false, "");
  done = true;
  shrinker.join();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.save_path);
    const bool victim = task.src_path == dir("victim.pgm");
    EXPECT_EQ(fs::exists(task.save_path), !victim);
    if (!victim) EXPECT_EQ(decode_file(task.save_path).width(), 8u);
  }
}

// Every writer, cut short by a file size limit at its first byte and part-way: the task fails,
// the old file stays whole, and nothing else is left (the limit stands in for a full disk; it
// binds root as well, and needs neither a mount nor a device).
TEST_F(JobsTest, EveryWriterFailsCleanlyWhenTheDiskIsFull) {
  Image noise(128, 96, ColorType::Rgb8);
  uint32_t x = 7;
  for (auto& b : noise.bytes()) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  auto png = imaging::encode_png(noise);
  ASSERT_TRUE(png);
  std::ofstream(dir("noise.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  auto jpg = imaging::encode_jpeg(noise, 95);
  ASSERT_TRUE(jpg);
  std::ofstream(dir("noise.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(jpg->data()), std::streamsize(jpg->size()));
  const char* kinds[] = {"pdf", "jpeg", "webp", "png", "bmp", "gif", "tiff", "tga", "qoi"};
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  for (rlim_t limit : {rlim_t(0), rlim_t(3000)}) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(kind) + " limit " + std::to_string(limit));
      const std::string ext = std::string(kind) == "jpeg" ? "jpg" : kind;
      const std::string target = dir("out." + ext);
      write_text(target, "precious");
      ReduceTask task;
      task.src_path = dir("noise.png");
      task.save_path = target;
      task.output_format =
          std::string(kind) == "jpeg" || std::string(kind) == "webp" || std::string(kind) == "pdf"
              ? kind
              : "original";
      struct rlimit small = old_limit;
      small.rlim_cur = limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      auto single = reduce_single(task, false);
      auto kept = reduce_single(task, true);
      auto bulk = reduce_bulk({task, task}, false, "");
      auto crop_kept = crop_single({dir("noise.jpg"), 0, 0, 128, 96, dir("crop.jpg")}, true);
      setrlimit(RLIMIT_FSIZE, &old_limit);
      EXPECT_EQ(single.error(), "Failed to reduce: " + dir("noise.png"));
      EXPECT_FALSE(kept);
      EXPECT_EQ(bulk, 0u);
      EXPECT_FALSE(crop_kept);
      EXPECT_EQ(read_text(target), "precious");
      EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"src.png", "src.jpg", "noise.png",
                                                              "noise.jpg", "out." + ext}));
      fs::remove(target);
    }
  }
  signal(SIGXFSZ, old_handler);
}

// The worker of the stop test: the reduce worker, which asks for the program's stop once
// `g_stop_after` tasks have ended, as the shell does when the last window closes mid-run.
size_t g_stop_after = 0;
std::mutex g_ran_mutex;
std::vector<std::string> g_ran;

bool reduce_then_stop(const ReduceTask& task, FreeOutputNames* names) {
  const bool ok = reduce_one(task, names);
  std::lock_guard lock(g_ran_mutex);
  g_ran.push_back(task.src_path);
  if (g_ran.size() >= g_stop_after) set_stop_requested(true);
  return ok;
}

TEST_F(JobsTest, AStopDuringABulkRunStartsNoFurtherTask) {
  constexpr size_t kTasks = 6;
  const jobs::JobKind<ReduceTask> job{reduce_then_stop,
                                      "Failed to reduce: ", &ReduceTask::src_path};
  struct Case {
    size_t stop_after;   // 0: asked for before the run
    bool keep_original;  // false: each result replaces its source
  };
  for (const Case c :
       {Case{0, true}, Case{2, true}, Case{0, false}, Case{3, false}, Case{kTasks, true}}) {
    SCOPED_TRACE(::testing::Message() << c.stop_after << " tasks, keep " << c.keep_original);
    ScratchDir d;
    std::vector<ReduceTask> tasks;
    std::vector<std::string> sources;
    for (size_t i = 0; i < kTasks; ++i) {
      const std::string src = d / ("s" + std::to_string(i) + ".png");
      write_image(src, 16, 12, imaging::Format::Png);
      sources.push_back(read_text(src));
      ReduceTask t;
      t.src_path = src;
      t.save_path = c.keep_original ? d / ("rds_pics/s" + std::to_string(i) + ".png") : src;
      t.resize_pct = -50;
      t.output_format = "original";
      tasks.push_back(t);
    }
    g_ran.clear();
    g_stop_after = c.stop_after;
    set_stop_requested(c.stop_after == 0);
    // One task at a time, so that exactly `stop_after` tasks have started when the stop comes.
    tbb::task_arena one(1);
    const auto count = one.execute([&] {
      return jobs::run_bulk(job, tasks, c.keep_original, c.keep_original ? d / "rds_pics" : "");
    });
    set_stop_requested(false);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.stop_after);
    EXPECT_EQ(g_ran.size(), c.stop_after);
    for (size_t i = 0; i < kTasks; ++i) {
      const bool ran = std::find(g_ran.begin(), g_ran.end(), tasks[i].src_path) != g_ran.end();
      if (c.keep_original) {
        EXPECT_EQ(read_text(tasks[i].src_path), sources[i]) << i;
        EXPECT_EQ(fs::exists(tasks[i].save_path), ran) << i;
        if (ran) {
          EXPECT_EQ(decode_file(tasks[i].save_path).width(), 8u) << i;
        }
      } else if (ran) {
        EXPECT_EQ(decode_file(tasks[i].src_path).width(), 8u) << i;
      } else {
        EXPECT_EQ(read_text(tasks[i].src_path), sources[i]) << i;
      }
    }
    // Nothing else was written: no output, temporary or claim of a task that did not start.
    std::set<std::string> expected;
    for (size_t i = 0; i < kTasks; ++i) expected.insert("s" + std::to_string(i) + ".png");
    if (c.keep_original) {
      EXPECT_EQ(names_in(d / "rds_pics").size(), c.stop_after);
      expected.insert("rds_pics");
    }
    EXPECT_EQ(names_in(d.path()), expected);
  }
}

}  // namespace
}  // namespace tessera::commands
