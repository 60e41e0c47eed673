// In-process timing of the single commands the pages wait for: the Space previews beside the
// thumbnail of the same photo, the folder listing and statistics, and the single crop at several
// places of a photo. Rounds are interleaved, so that every command sees the same machine state;
// the figures are medians, the ratios medians of per-round ratios. bench/commands_compare.py runs
// it beside the peers.
//
//   commands_bench previews PHOTO WATERMARK [ROUNDS]
//   commands_bench folder DIR [ROUNDS]
//   commands_bench crop PHOTO OUT_DIR [ROUNDS]
//
// Output: one line per measurement, "name median_ms [ratio_name ratio]", for the driver to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/crop.h"
#include "commands/image_ops/image_ops.h"
#include "commands/info.h"
#include "commands/jobs.h"
#include "commands/records.h"
#include "commands/watermark.h"
#include "imaging/convert.h"
#include "imaging/io.h"
#include "imaging/resize.h"
#include "platform/base64.h"

namespace {

using namespace tessera::commands;
namespace imaging = tessera::imaging;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
  std::string name;
  std::function<bool()> run;  // false: the command failed
};

// Times every case once per round, in turn; prints each case's median in ms and its ratio to
// the reference case (the first) as the median of per-round ratios.
int run_rounds(std::vector<Case> cases, int rounds) {
  // ONLY=name,name keeps the reference case and the named ones (for profiling one command).
  if (const char* only = std::getenv("ONLY")) {
    const std::string keep = std::string(",") + only + ",";
    std::vector<Case> kept = {cases.front()};
    for (size_t i = 1; i < cases.size(); ++i)
      if (keep.find("," + cases[i].name + ",") != std::string::npos) kept.push_back(cases[i]);
    cases = std::move(kept);
  }
  for (const auto& c : cases)  // warm-up: file cache, and every case checked to work
    if (!c.run()) {
      std::fprintf(stderr, "%s failed\n", c.name.c_str());
      return 1;
    }
  std::map<std::string, std::vector<double>> ms;
  for (int r = 0; r < rounds; ++r)
    for (const auto& c : cases) {
      const auto t0 = Clock::now();
      c.run();
      ms[c.name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  const auto& ref = ms[cases.front().name];
  for (const auto& c : cases) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) ratio.push_back(ms[c.name][r] / ref[r]);
    std::printf("%s %.2f %s %.3f\n", c.name.c_str(), median(ms[c.name]), cases.front().name.c_str(),
                median(ratio));
  }
  return 0;
}

int previews(const std::string& photo, const std::string& wm, int rounds) {
  const auto size = read_header_size(photo);
  if (!size) {
    std::fprintf(stderr, "%s: %s\n", photo.c_str(), size.error().c_str());
    return 1;
  }
  const int64_t W = size->width, H = size->height;
  const uint32_t bw = 1920, bh = 1200;  // the preview window's box
  std::vector<Case> cases = {
      {"thumbnail_256", [&] { return get_image_thumbnail(photo, 256, 256).has_value(); }},
      {"thumbnail_box", [&] { return get_image_thumbnail(photo, bw, bh).has_value(); }},
      {"crop_preview_whole",
       [&] { return get_crop_preview(photo, 0, 0, W, H, bw, bh).has_value(); }},
      {"crop_preview_inner",
       [&] {
         return get_crop_preview(photo, W / 8, H / 8, W - W / 8, H - H / 8, bw, bh).has_value();
       }},
      {"crop_preview_framed",
       [&] { return get_crop_preview(photo, -50, -50, W + 50, H + 50, bw, bh).has_value(); }},
      {"merge_preview",
       [&] {
         return get_merge_preview(photo, wm, 1000, 400, 100, 100, 0.5f, 0, 0, 0, false, 1, bw, bh)
             .has_value();
       }},
      {"merge_preview_tilted",
       [&] {
         return get_merge_preview(photo, wm, 1000, 400, 100, 100, 0.5f, 15, 10, -10, true, 3, bw,
                                  bh)
             .has_value();
       }},
      {"data_url_whole", [&] { return get_image_data_url(photo).has_value(); }},
  };
  // The data URLs' lengths, for the record: the page keeps the preview in web storage, which
  // holds about 5 MiB in all.
  auto url = get_crop_preview(photo, 0, 0, W, H, bw, bh);
  if (url) std::printf("crop_preview_whole_bytes %zu 0 0\n", url->size());
  url = get_crop_preview(photo, -50, -50, W + 50, H + 50, bw, bh);
  if (url) std::printf("crop_preview_framed_bytes %zu 0 0\n", url->size());
  auto merged = get_merge_preview(photo, wm, 1000, 400, 100, 100, 0.5f, 0, 0, 0, false, 1, bw, bh);
  if (!merged) std::fprintf(stderr, "merge preview: %s\n", merged.error().c_str());
  if (merged) std::printf("merge_preview_bytes %zu 0 0\n", merged->size());
  return run_rounds(cases, rounds);
}

// The steps of a whole-image crop preview one by one, to show where its time goes (the preview
// itself resizes and compresses on the pool: the "_pool" cases).
int stages(const std::string& photo, int rounds) {
  auto image = load_image(photo);
  if (!image) return 1;
  const Fit fit = fit_scale(image->width(), image->height(), 1920, 1200);
  auto fitted = imaging::resize(*image, fit.width, fit.height, imaging::Filter::Triangle);
  auto fitted_rgba = imaging::to_rgba8(*fitted);
  auto png = imaging::encode_png_fast(*fitted);
  std::vector<Case> cases = {
      {"decode", [&] { return load_image(photo).has_value(); }},
      {"resize_triangle",
       [&] {
         return imaging::resize(*image, fit.width, fit.height, imaging::Filter::Triangle)
             .has_value();
       }},
      {"resize_triangle_pool",
       [&] {
         return imaging::resize(*image, fit.width, fit.height, imaging::Filter::Triangle,
                                imaging::Threads::Pool)
             .has_value();
       }},
      {"resize_nearest",
       [&] {
         return imaging::resize(*image, fit.width, fit.height, imaging::Filter::Nearest)
             .has_value();
       }},
      {"to_rgba8_full", [&] { return imaging::to_rgba8(*image).has_value(); }},
      {"png_fast_rgb", [&] { return imaging::encode_png_fast(*fitted).has_value(); }},
      {"png_fast_rgba", [&] { return imaging::encode_png_fast(*fitted_rgba).has_value(); }},
      {"png_fast_rgb_pool",
       [&] { return imaging::encode_png_fast(*fitted, imaging::Threads::Pool).has_value(); }},
      {"png_fast_rgba_pool",
       [&] { return imaging::encode_png_fast(*fitted_rgba, imaging::Threads::Pool).has_value(); }},
      {"png_default_rgb", [&] { return imaging::encode_png(*fitted).has_value(); }},
      {"base64",
       [&] {
         std::string url;
         url.reserve((png->size() + 2) / 3 * 4 + 1);
         tessera::platform::base64_append(url, *png);
         return !url.empty();
       }},
  };
  return run_rounds(cases, rounds);
}

int folder(const std::string& dir, int rounds) {
  std::vector<Case> cases = {
      {"get_folder_images", [&] { return get_folder_images(dir).has_value(); }},
      {"get_folder_stats", [&] { return get_folder_stats(dir).has_value(); }},
  };
  auto list = get_folder_images(dir);
  if (list) std::printf("folder_entries %zu 0 0\n", list->size());
  return run_rounds(cases, rounds);
}

int crop(const std::string& photo, const std::string& out, int rounds) {
  const auto size = read_header_size(photo);
  if (!size) return 1;
  const int64_t W = size->width, H = size->height;
  auto task = [&](int64_t x, int64_t y, int64_t w, int64_t h) {
    CropTask t;
    t.src_path = photo;
    t.save_path = out + "/crop.jpg";
    t.x1 = x, t.y1 = y, t.x2 = x + w, t.y2 = y + h;
    return t;
  };
  auto single = [&](CropTask t) { return [t] { return crop_single(t, false).has_value(); }; };
  std::vector<Case> cases = {
      {"crop_whole", single(task(0, 0, W, H))},
      {"crop_100_top_left", single(task(0, 0, 100, 100))},
      {"crop_100_centre", single(task(W / 2, H / 2, 100, 100))},
      {"crop_100_bottom_right", single(task(W - 100, H - 100, 100, 100))},
      {"crop_2000x1500", single(task(800, 600, 2000, 1500))},
  };
  return run_rounds(cases, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "previews" && argc >= 4)
    return previews(argv[2], argv[3], argc > 4 ? atoi(argv[4]) : 9);
  if (mode == "stages" && argc >= 3) return stages(argv[2], argc > 3 ? atoi(argv[3]) : 9);
  if (mode == "folder" && argc >= 3) return folder(argv[2], argc > 3 ? atoi(argv[3]) : 9);
  if (mode == "crop" && argc >= 4) return crop(argv[2], argv[3], argc > 4 ? atoi(argv[4]) : 9);
  std::fprintf(stderr,
               "usage: commands_bench previews PHOTO WATERMARK [ROUNDS] | folder DIR [ROUNDS] | "
               "crop PHOTO OUT_DIR [ROUNDS]\n");
  return 2;
}
