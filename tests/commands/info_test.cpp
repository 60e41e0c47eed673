// Image information, folder listings and statistics, data URLs, thumbnails, the file manager.
#include "commands/info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "commands/image_ops/image_ops.h"
#include "imaging/io.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "test_images.h"

namespace tessera::commands {
namespace {

using imaging::ColorType;
using namespace testing;

// Tests the info commands against real files written into a scratch folder: image information read
// from headers, folder listings and their statistics, whole-image and thumbnail data URLs, and
// handing paths to the file manager. Small helpers build a PNG that holds only a header, and JPEGs
// whose frame header lies far into the file, so header reads are checked where the size sits far
// from the start and where decoding the pixels would pass the memory budget. FIFOs, devices,
// folders, paths with a NUL and damaged data are checked for the exact error text each command
// returns, and for being left out of listings without failing them. A fake gdbus placed first on
// PATH records what the file manager call passes.
uint32_t crc32(const std::string& bytes) {
  // Starts from all ones and is inverted at the end; each byte is folded in one bit at a time,
  // lowest bit first.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
    // xored in only for a set low bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores lengths and sizes; 13 gives the bytes 0, 0, 0, 13.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG that declares w x h 8-bit RGBA pixels but holds an empty data stream: enough for the
// header read and the budget check.
std::string png_header_only(uint32_t w, uint32_t h) {
  // The five fixed header fields follow the two sizes, making the 13-byte body whose length is
  // written next.
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  // A chunk is its length, its type and data, then a check value; the length counts only the 13
  // data bytes, while the check value covers "IHDR" as well.
  out += be32(13) + ihdr + be32(crc32(ihdr));
  const std::string idat = std::string("IDAT") + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  // The length 8 counts just the stream bytes, not the four type letters.
  out += be32(8) + idat + be32(crc32(idat));
  // The end chunk has no data: length 0 and a check value over its type alone.
  out += be32(0) + "IEND" + be32(crc32("IEND"));
  return out;
}

TEST(GetImageInfo, HeaderSizeNamePathAndSizeText) {
  ScratchDir dir;
  magick("-size 30x20 xc:red png:" + (dir / "photo.jpg"));  // PNG content, .jpg name
  // The backslash form is passed so that info->path can be checked to keep the text exactly as
  // given.
  const std::string path = dir.path() + "\\photo.jpg";
  auto info = get_image_info(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name, "photo.jpg");
  EXPECT_EQ(info->width, 30u);
  EXPECT_EQ(info->height, 20u);
  EXPECT_EQ(info->path, path);
  // Compared against format_file_size of the real byte count, so both sides share the same units
  // and rounding.
  EXPECT_EQ(info->file_size, format_file_size(fs::file_size(dir / "photo.jpg")));

  write_text(dir / "text.png", "not an image");
  // Unreadable content and a missing file give the same single text.
  EXPECT_EQ(get_image_info(dir / "text.png").error(), "Cannot read image dimensions");
  EXPECT_EQ(get_image_info(dir / "missing.png").error(), "Cannot read image dimensions");
}

// Info needs only the header, so it succeeds while both calls that decode pixels refuse with the
// memory text.
TEST(GetImageInfo, HugeImageHasInfoButNoDataUrl) {
  ScratchDir dir;
  write_text(dir / "huge.png", png_header_only(20000, 20000));  // 1.6 GB of RGBA
  auto info = get_image_info(dir / "huge.png");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->width, 20000u);
  EXPECT_EQ(get_image_data_url(dir / "huge.png").error(), "Memory limit exceeded");
  EXPECT_EQ(get_image_thumbnail(dir / "huge.png", 10, 10).error(), "Memory limit exceeded");
}

// Seven entries, three listed: the GIF, the text file, a folder named like a PNG and a WebP whose
// header cannot be read are all dropped; the extension matches in any case.
TEST(GetFolderImages, FiltersSortsAndJoins) {
  ScratchDir dir;
  write_image(dir / "b.jpeg", 3, 2, imaging::Format::Jpeg);
  write_image(dir / "a.PNG", 4, 5, imaging::Format::Png);
  write_image(dir / "B.png", 4, 5, imaging::Format::Png);
  write_image(dir / "c.gif", 4, 5, imaging::Format::Gif);
  write_text(dir / "d.txt", "text");
  fs::create_directory(dir / "e.png");
  write_text(dir / "broken.webp", "RIFF....WEBPjunk");

  auto list = get_folder_images(dir.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "B.png");  // byte order: upper case first
  EXPECT_EQ((*list)[1].name, "a.PNG");
  EXPECT_EQ((*list)[2].name, "b.jpeg");
  EXPECT_EQ((*list)[1].path, dir.path() + "\\a.PNG");
  EXPECT_EQ((*list)[1].width, 4u);
  EXPECT_EQ((*list)[1].height, 5u);
  EXPECT_EQ((*list)[2].file_size, format_file_size(fs::file_size(dir / "b.jpeg")));

  // The folder text as given, then "\" unless it ends in a separator.
  auto slash = get_folder_images(dir.path() + "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ((*slash)[0].path, dir.path() + "/B.png");
  auto back = get_folder_images(dir.path() + "\\");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].path, dir.path() + "\\B.png");
}

// Byte order puts "img10" before "img2" because '1' < '2' at the fourth character; numbers inside
// names are not compared as numbers.
TEST(GetFolderImages, NumericNamesSortByBytes) {
  ScratchDir dir;
  for (const char* n : {"img2.png", "img10.png", "img1.png"})
    write_image(dir / n, 1, 1, imaging::Format::Png);
  auto list = get_folder_images(dir.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "img1.png");
  EXPECT_EQ((*list)[1].name, "img10.png");
  EXPECT_EQ((*list)[2].name, "img2.png");
}

// A missing folder: the listing's text names the folder, the statistics give the bare OS text.
// Damaged files leave the listing empty but successful, while the statistics fail because no image
// was counted.
TEST(FolderCommands, MissingAndDamagedFolders) {
  ScratchDir dir;
  const std::string missing = dir.path() + "\\nope";
  EXPECT_EQ(get_folder_images(missing).error(),
            "Cannot read folder '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(get_folder_stats(missing).error(), "No such file or directory (os error 2)");

  write_text(dir / "bad.png", "not a png");
  write_text(dir / "bad.jpg", "\xFF\xD8\xFF junk");
  auto list = get_folder_images(dir.path());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(get_folder_stats(dir.path()).error(), "No images found in folder");
}

// Minima and maxima are taken per dimension: min_width 100 comes from tall.png and min_height 50
// from wide.JPG, while the header-only PNG supplies both maxima without any decoding.
TEST(GetFolderStats, MinimaAndMaximaAreIndependent) {
  ScratchDir dir;
  write_image(dir / "tall.png", 100, 900, imaging::Format::Png);
  write_image(dir / "wide.JPG", 800, 50, imaging::Format::Jpeg);
  write_image(dir / "other.gif", 5, 5, imaging::Format::Gif);   // not one of the five kinds
  write_text(dir / "huge.png", png_header_only(20000, 30000));  // header only: counted
  auto stats = get_folder_stats(dir.path());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->min_width, 100u);
  EXPECT_EQ(stats->min_height, 50u);
  EXPECT_EQ(stats->max_width, 20000u);
  EXPECT_EQ(stats->max_height, 30000u);
  EXPECT_EQ(stats->count, 3u);
}

// A read that blocks or never ends fails the test instead of hanging the run.
class Watchdog {
 public:
  // SIGALRM arrives after 60 seconds and its default action ends the process, so a read stuck on
  // the FIFO stops the run instead of hanging it.
  Watchdog() { alarm(60); }
  // Cancels the pending alarm so that it cannot fire during a later test.
  ~Watchdog() { alarm(0); }
};

TEST(HostileFiles, FifosDevicesAndFoldersAreRefusedAtOnce) {
  Watchdog watchdog;
  ScratchDir dir;
  // No process opens the FIFO for writing, so a plain open for reading would block; the commands
  // must refuse it first.
  ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0644), 0);
  // Reading /dev/zero never reaches an end.
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_directory(dir / "folder.png");
  const std::string not_regular(platform::kNotRegularText);
  const std::pair<const char*, std::string> cases[] = {
      {"fifo.png", not_regular},
      {"zero.png", not_regular},
      {"folder.png", "Is a directory (os error 21)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // get_image_info turns every failure into one generic text, while the other three calls pass
    // the specific text through.
    EXPECT_EQ(get_image_info(dir / name).error(), "Cannot read image dimensions");
    EXPECT_EQ(get_image_data_url(dir / name).error(), text);
    EXPECT_EQ(get_image_thumbnail(dir / name, 100, 100).error(), text);
    EXPECT_EQ(load_image(dir / name).error(), text);
  }
  // In a folder they are left out silently; a link to an image elsewhere is followed, a
  // dangling one left out.
  fs::create_directory(dir / "elsewhere");
  write_image(dir / "elsewhere/real.png", 6, 4, imaging::Format::Png);
  fs::create_symlink(dir / "elsewhere/real.png", dir / "linked.png");
  fs::create_symlink(dir / "elsewhere/gone.png", dir / "dangling.png");
  // Only linked.png is listed: the FIFO, the device link, the folder and the dangling link are
  // skipped without failing the listing.
  auto list = get_folder_images(dir.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "linked.png");
  EXPECT_EQ((*list)[0].width, 6u);
  // The size shown is that of the link's target, not of the link.
  EXPECT_EQ((*list)[0].file_size, format_file_size(fs::file_size(dir / "elsewhere/real.png")));
  auto stats = get_folder_stats(dir.path());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->count, 1u);
  EXPECT_EQ(stats->max_height, 4u);
}

TEST(HostileFiles, PathsWithANulAreRefused) {
  ScratchDir dir;
  write_image(dir / "a.png", 3, 2, imaging::Format::Png);
  const std::string nul(1, '\0');
  const std::string text(platform::kNulInPathText);
  // The part before the NUL names a real image and a real folder: neither may be read.
  EXPECT_EQ(get_image_info(dir / "a.png" + nul + ".jpg").error(), "Cannot read image dimensions");
  // The same refusal text comes whether the NUL sits mid-name or, as below, at the very end.
  EXPECT_EQ(get_image_data_url(dir / "a.png" + nul + ".jpg").error(), text);
  EXPECT_EQ(get_image_thumbnail(dir / "a.png" + nul, 9, 9).error(), text);
  EXPECT_EQ(get_folder_images(dir.path() + nul + "x").error(),
            "Cannot read folder '" + dir.path() + nul + "x': " + text);
  EXPECT_EQ(get_folder_stats(dir.path() + nul + "x").error(), text);
  EXPECT_EQ(open_in_explorer(dir / "a.png" + nul + ".txt").error(), text);
}

// A JPEG with `extra` bytes of application segments between SOI and the rest: the frame
// header lies that far into the file.
std::string jpeg_with_metadata(const std::string& jpeg, size_t extra) {
  // Keeps the two-byte start marker and puts everything after it back behind the new segments.
  std::string out = jpeg.substr(0, 2);
  while (extra > 0) {
    // A segment's two-byte length counts itself, so a body holds at most 65533 bytes; 300000 extra
    // bytes make four full segments and one of 37868.
    const size_t body = std::min<size_t>(extra, 65533);
    out += "\xFF\xE9";
    out += char((body + 2) >> 8);
    out += char((body + 2) & 0xFF);
    out += std::string(body, 'm');
    extra -= body;
  }
  return out + jpeg.substr(2);
}

TEST(HeaderReads, GiveWhatTheWholeFileGivesWhereverTheHeaderLies) {
  ScratchDir dir;
  write_image(dir / "plain.jpg", 300, 200, imaging::Format::Jpeg);
  const std::string jpeg = read_text(dir / "plain.jpg");
  // Header within the first few KiB, beyond them, and beyond the second read.
  write_text(dir / "meta10k.jpg", jpeg_with_metadata(jpeg, 10000));
  write_text(dir / "meta300k.jpg", jpeg_with_metadata(jpeg, 300000));
  // A text PNM header whose height is cut by the end of the first read: "P1 ... 1234 5|67".
  {
    const std::string start = "P1\n#";
    // 4 + 4085 + 7 = 4096 bytes, so the first read ends after the "5" of the height 567 and a
    // reader stopping there would see 5.
    std::string head = start + std::string(4096 - start.size() - 7, 'c') + "\n1234 5";
    ASSERT_EQ(head.size(), 4096u);
    head += "67\n";
    // 1234 x 567 pixel digits follow the header, making the file far larger than the first read.
    write_text(dir / "cut.png", head + std::string(1234 * 567, '0'));
  }
  // Formats whose headers are read from files far larger than the first read.
  write_image(dir / "big.tif", 300, 200, imaging::Format::Tiff);
  write_image(dir / "big.bmp", 300, 200, imaging::Format::Bmp);
  write_image(dir / "big.qoi", 300, 200, imaging::Format::Qoi);
  write_image(dir / "big.pnm", 300, 200, imaging::Format::Pnm);
  write_image(dir / "big.webp", 300, 200, imaging::Format::WebP);
  write_image(dir / "big.ico", 200, 200, imaging::Format::Ico);
  // The start marker followed only by 0xFF bytes: no frame header is ever found, so both reads
  // must fail, and with the same text.
  write_text(dir / "bad.jpg", jpeg.substr(0, 2) + std::string(9000, '\xFF'));
  struct Case {
    const char* name;
    uint32_t w, h;  // 0: no size
  };
  const Case cases[] = {
      {"plain.jpg", 300, 200}, {"meta10k.jpg", 300, 200}, {"meta300k.jpg", 300, 200},
      {"cut.png", 1234, 567},  {"big.tif", 300, 200},     {"big.bmp", 300, 200},
      {"big.qoi", 300, 200},   {"big.pnm", 300, 200},     {"big.webp", 300, 200},
      {"big.ico", 200, 200},   {"bad.jpg", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = read_text(dir / c.name);
    auto whole =
        imaging::read_image_size({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                 platform::extension(c.name));
    auto read = read_header_size(dir / c.name);
    ASSERT_EQ(read.has_value(), whole.has_value());
    // On failure the texts must match too, not only the outcome.
    if (!whole) {
      EXPECT_EQ(read.error(), whole.error());
      continue;
    }
    EXPECT_EQ(whole->width, c.w);
    EXPECT_EQ(whole->height, c.h);
    EXPECT_EQ(read->width, c.w);
    EXPECT_EQ(read->height, c.h);
  }
  // The listing and the statistics read the same headers (the five kinds only).
  auto list = get_folder_images(dir.path());
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& info : *list) sizes[info.name] = {info.width, info.height};
  const std::map<std::string, std::pair<uint32_t, uint32_t>> expected = {
      {"plain.jpg", {300, 200}}, {"meta10k.jpg", {300, 200}}, {"meta300k.jpg", {300, 200}},
      {"cut.png", {1234, 567}},  {"big.bmp", {300, 200}},     {"big.webp", {300, 200}},
  };
  EXPECT_EQ(sizes, expected);
  auto stats = get_folder_stats(dir.path());
  ASSERT_TRUE(stats) << stats.error();
  // Six files; max_width 1234 comes from cut.png and min_height 200 because every other listed
  // file is 200 tall.
  EXPECT_EQ(stats->count, 6u);
  EXPECT_EQ(stats->max_width, 1234u);
  EXPECT_EQ(stats->min_height, 200u);
}

TEST(DataUrls, WholeImageAndThumbnails) {
  ScratchDir dir;
  magick("-size 400x300 gradient:red-blue " + (dir / "big.png"));
  magick("-size 100x50 xc:green " + (dir / "small.bmp"));
  auto whole = get_image_data_url(dir / "small.bmp");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(decode_data_url(*whole).width(), 100u);

  struct Case {
    std::string file;
    uint32_t mw, mh, w, h;
  };
  // 400 x 300 into 200 x 200 scales by 0.5 to 200 x 150; the 100 x 50 image is not enlarged; a
  // zero bound gives the 1 x 1 floor seen in fit_scale's table.
  for (const Case& c : {Case{"big.png", 200, 200, 200, 150}, Case{"small.bmp", 200, 200, 100, 50},
                        Case{"big.png", 0, 200, 1, 1}}) {
    auto url = get_image_thumbnail(dir / c.file, c.mw, c.mh);
    ASSERT_TRUE(url) << url.error();
    auto img = decode_data_url(*url);
    EXPECT_EQ(img.width(), c.w) << c.file;
    EXPECT_EQ(img.height(), c.h) << c.file;
  }
  EXPECT_EQ(get_image_thumbnail(dir / "missing.png", 9, 9).error(),
            "No such file or directory (os error 2)");
}

TEST(OpenInExplorer, HandsFilesAndFoldersToTheFileManager) {
  ScratchDir dir;
  fs::create_directory(dir / "bin");
  const std::string log = dir / "gdbus.log";
  write_text(dir / "bin/gdbus",
             "#!/bin/sh\necho \"$@\" >> " + log + ".tmp\nmv " + log + ".tmp " + log + "\n");
  fs::permissions(dir / "bin/gdbus", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  // bin goes first on PATH so that the fake script is the gdbus that gets run.
  setenv("PATH", (dir / "bin:" + old_path).c_str(), 1);
  write_image(dir / "a.png", 2, 2, imaging::Format::Png);

  auto wait_log = [&] {
    // Polls up to 500 times at 10 ms, about five seconds, since the call may return before the
    // script has written its log.
    for (int i = 0; i < 500 && !fs::exists(log); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = read_text(log);
    // Removed so that the next wait sees only the next call's log.
    fs::remove(log);
    return text;
  };
  EXPECT_TRUE(open_in_explorer(dir.path() + "\\a.png"));
  // A file goes to ShowItems as a file URL with forward slashes; a folder below goes to
  // ShowFolders.
  EXPECT_NE(wait_log().find("ShowItems ['file://" + dir.path() + "/a.png']"), std::string::npos);
  EXPECT_TRUE(open_in_explorer(dir.path()));
  EXPECT_NE(wait_log().find("ShowFolders ['file://" + dir.path() + "']"), std::string::npos);
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tessera::commands
