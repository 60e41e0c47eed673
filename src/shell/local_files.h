#pragma once
// The local-file scheme asset://localhost/<percent-encoded path>: which files it may serve.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tessera::shell {

// Whether a file name carries one of the image extensions the pages show (png, jpg, jpeg, bmp,
// webp, gif, tif, tiff), in any letter case.
bool has_servable_image_extension(std::string_view name);

// The canonical path of the file that a request path of the scheme names, or why it is refused.
// The request path is "/" + the percent-encoded path; anything from a "?" on is ignored. A path
// that does not resolve as written is tried once more with every "\" read as "/". Only existing
// regular files with an image extension (after symbolic links are resolved) are admitted.
Result<std::string> local_file_for_request(std::string_view request_path);

}  // namespace tessera::shell
