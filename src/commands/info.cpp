/*
 * Answers the information commands: one image's header size and file size text, a folder's listing
 * or its size statistics, whole images and thumbnails as PNG data URLs, and the hand-over of a
 * path to the file manager. Listings and statistics pass folder entries through the same filter:
 * the extension must be valid UTF-8 and one of the five listed kinds before anything is opened.
 * Sizes come from headers where the header can be read. Only the full listing falls back to
 * decoding the whole file.
 */
#include "commands/info.h"

#include <algorithm>
#include <string_view>

#include "commands/image_ops/image_ops.h"
#include "imaging/resize.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tessera::commands {
namespace {

// The five kinds the listings offer, by extension (any letter case).
bool is_listed_kind(std::string_view file_name) {
  auto ext = platform::extension(file_name);
  if (!ext) return false;
  const std::string lower = platform::ascii_lower(*ext);
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "bmp" || lower == "webp";
}

// Accepts only well-formed UTF-8: each lead byte gives n, the number of continuation bytes (1 to
// 3), and the top bits of the code point, which the continuation bytes then complete six bits at a
// time.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The continuation bytes sit at i+1 to i+n, so i+n must lie inside the string; a sequence cut
    // off at the end fails.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, which spell a code point in more bytes than it needs (C0 80 decodes
    // to 0, below 0x80, with n = 1), as well as surrogates and anything past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Every failure, whether of the open or of the header read, gives the same text, and the cause is
// dropped.
Result<ImageInfo> get_image_info(const std::string& path) {
  auto file = platform::ReadableFile::open(path);
  if (!file) return fail("Cannot read image dimensions");
  auto size = read_header_size(*file, platform::extension(path));
  if (!size) return fail("Cannot read image dimensions");
  ImageInfo info;
  info.name = std::string(platform::file_name(path).value_or(""));
  info.width = size->width;
  info.height = size->height;
  info.path = path;
  info.file_size = format_file_size(file->size());  // the metadata of the open file
  return info;
}

// Every entry costs one open, one fstat and one pread of its head (and nothing for the names
// of other kinds): the listing of a large folder waits for it.
Result<std::vector<ImageInfo>> get_folder_images(const std::string& folder) {
  auto listing = platform::DirListing::open(folder);
  if (!listing) return fail("Cannot read folder '" + folder + "': " + listing.error());
  std::vector<ImageInfo> list;
  while (auto entry = listing->next()) {
    // A failed entry is passed over instead of ending the listing.
    if (!*entry) continue;
    const std::string& name = (*entry)->name;
    auto ext = platform::extension(name);
    // The name is tested before anything is opened, so entries of other kinds cost no file access.
    if (!ext || !is_valid_utf8(*ext) || !is_listed_kind(name)) continue;
    auto file = listing->open_entry(**entry);  // regular files only, links followed
    if (!file) continue;
    ImageInfo info;
    // When the header gives no size, the whole file is decoded; the entry is left out only when
    // both fail.
    if (auto size = read_header_size(*file, ext)) {
      info.width = size->width;
      info.height = size->height;
    } else if (auto image = load_image(*file, ext)) {
      info.width = image->width();
      info.height = image->height();
    } else {
      continue;
    }
    // The whole name is tested only here, after the read, because only its extension was tested
    // before.
    if (!is_valid_utf8(name)) continue;
    info.name = name;
    info.file_size = format_file_size(file->size());
    info.path = platform::join_listed(folder, name);
    list.push_back(std::move(info));
  }
  std::stable_sort(list.begin(), list.end(), [](const ImageInfo& a, const ImageInfo& b) {
    return std::string_view(a.name) < std::string_view(b.name);  // bytes, as unsigned char
  });
  return list;
}

std::optional<ImageSize> probe_folder_entry(const platform::DirListing& listing,
                                            const platform::DirListing::Entry& entry) {
  auto ext = platform::extension(entry.name);
  // Unlike get_folder_images, no full decode follows a failed header read, so such a file is not
  // counted in the statistics.
  if (!ext || !is_valid_utf8(*ext) || !is_listed_kind(entry.name)) return std::nullopt;
  auto file = listing.open_entry(entry);
  if (!file) return std::nullopt;
  auto size = read_header_size(*file, ext);
  if (!size) return std::nullopt;
  return ImageSize{size->width, size->height};
}

std::optional<ImageSize> next_folder_size(platform::DirListing& listing) {
  while (auto entry = listing.next()) {
    // Failed entries and files without a header size are passed over until one gives a size.
    if (!*entry) continue;
    if (auto size = probe_folder_entry(listing, **entry)) return size;
  }
  listing.close();
  return std::nullopt;
}

Result<FolderStats> get_folder_stats(const std::string& folder) {
  auto listing = platform::DirListing::open(folder);
  if (!listing) return fail(listing.error());
  FolderStats stats;
  while (auto size = next_folder_size(*listing)) {
    // The first image sets both bounds, so the zero defaults never enter the minimum.
    if (stats.count == 0) {
      stats.min_width = stats.max_width = size->width;
      stats.min_height = stats.max_height = size->height;
    } else {
      stats.min_width = std::min(stats.min_width, size->width);
      stats.max_width = std::max(stats.max_width, size->width);
      stats.min_height = std::min(stats.min_height, size->height);
      stats.max_height = std::max(stats.max_height, size->height);
    }
    ++stats.count;
  }
  // A folder holding only files of other kinds, or only unreadable ones, fails the same way as an
  // empty folder.
  if (stats.count == 0) return fail("No images found in folder");
  return stats;
}

Result<std::string> get_image_data_url(const std::string& path) {
  auto image = load_image(path);
  if (!image) return fail(image.error());
  return encode_png_data_url(*image);
}

Result<std::string> get_image_thumbnail(const std::string& path, uint32_t max_w, uint32_t max_h) {
  auto image = load_image(path);
  if (!image) return fail(image.error());
  // fit_scale never enlarges, so an image that already fits is resized to its own size and is
  // still re-encoded.
  const Fit fit = fit_scale(image->width(), image->height(), max_w, max_h);
  auto thumb = imaging::resize(*image, fit.width, fit.height, imaging::Filter::Nearest);
  if (!thumb) return fail(thumb.error());
  return encode_png_data_url(*thumb);
}

Result<std::monostate> open_in_explorer(const std::string& path) {
  // Whether the path is a regular file decides between selecting it in its folder and opening it
  // directly.
  const bool is_file = platform::is_regular_file(path);
#ifdef _WIN32
  // Explorer selects a file given as "/select," and its path with Windows separators, and opens
  // anything else as it is.
  Result<void> started;
  if (is_file) {
    std::string windows_path = path;
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    started = platform::start_program("explorer", {"/select,", windows_path});
  } else {
    started = platform::start_program("explorer", {path});
  }
#else
  auto started = platform::show_in_file_manager(path, is_file);
#endif
  if (!started) return fail(started.error());
  return std::monostate{};
}

}  // namespace tessera::commands
