#pragma once
// Image information, folder listings and statistics, whole images and thumbnails as data URLs,
// and the hand-over of a file or folder to the file manager.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/records.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace tessera::commands {

// Name, size from the header alone, the path as given and the size text of the file.
// Any failure of the header read: "Cannot read image dimensions".
Result<ImageInfo> get_image_info(const std::string& path);

// Every png, jpg, jpeg, bmp or webp file of the folder (any letter case), sorted by the bytes of
// the name; the paths join the folder and the name with "\". Failure of the folder itself:
// "Cannot read folder '<folder>': <OS text>". Entries that cannot be read are left out.
Result<std::vector<ImageInfo>> get_folder_images(const std::string& folder);

struct ImageSize {
  uint32_t width = 0, height = 0;
};
// The header size of one entry of an open listing, when it is a regular file (links followed)
// of the five kinds.
std::optional<ImageSize> probe_folder_entry(const platform::DirListing& listing,
                                            const platform::DirListing::Entry& entry);
// The next entry of the listing that gives a size; none at the end of the listing (which is
// then closed).
std::optional<ImageSize> next_folder_size(platform::DirListing& listing);

// Smallest and largest width and height and the number of images, from headers alone.
// Failures: the OS text alone; "No images found in folder".
Result<FolderStats> get_folder_stats(const std::string& folder);

// The whole image as a PNG data URL.
Result<std::string> get_image_data_url(const std::string& path);

// The image fitted into max_w x max_h (only shrinking), always through a nearest-neighbour
// resize, as a PNG data URL.
Result<std::string> get_image_thumbnail(const std::string& path, uint32_t max_w, uint32_t max_h);

// Shows a file selected in its folder, or opens a folder, in the file manager; answers once the
// hand-over has started.
Result<std::monostate> open_in_explorer(const std::string& path);

}  // namespace tessera::commands
