#pragma once
// Serving the embedded front-end files of the program's origin by URL path.
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/context.h"

namespace tessera::shell {

// The table key that a URL path names, before any fallback: one trailing "/" removed,
// percent-decoded, one leading "/" removed ("" becomes "index.html"), "\" read as "/".
std::string asset_key_for_path(std::string_view url_path);

// The entry that serves `url_path`: the key itself, else the key + ".html", else the key +
// "/index.html", else "/index.html". Null only when none of them exists.
const AssetEntry* lookup_asset(const AssetTable& table, std::string_view url_path);

struct ServedAsset {
  std::string key;   // the key that was found
  std::string mime;  // from the key's extension
  std::string body;  // decompressed
};

// The whole serving step: lookup and Brotli decompression.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path);

// MIME type by the extension of a key or file name.
std::string mime_type_for(std::string_view name);

// Brotli (RFC 7932) decompression of a whole body.
Result<std::string> brotli_decompress(const unsigned char* data, size_t size);

// Percent-decoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tessera::shell
