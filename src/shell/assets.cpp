/*
 * Maps URL paths of the program's origin to embedded, Brotli-compressed front-end files and turns
 * them into a body with a MIME type. serve_asset runs the whole chain: asset_key_for_path
 * normalises the path with percent_decode, lookup_asset tries that key and its fallbacks in the
 * table, brotli_decompress inflates the entry, and mime_type_for types it by the found key.
 * Nothing is shared between calls; each decompression creates and frees its own decoder.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tessera::shell {
namespace {

// -1 marks a non-hex character, which percent_decode takes as "leave this % as it is".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lets extensions match in any case, so "PNG" finds "png"; the unsigned char cast keeps tolower
// defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Lets the unique_ptr free the decoder on every return path of brotli_decompress, failures
// included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%": in "a%41" (size 4) the "%" at i = 1 passes because 3 <
    // 4, and it becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string asset_key_for_path(std::string_view url_path) {
  std::string_view p = url_path;
  // The slash is cut before decoding, so "docs/" and "docs" give one key, while a final "%2F"
  // survives as "/". Example: "/" becomes "", then "index.html", then "/index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Runs after decoding, so an encoded "%5C" also ends up as "/".
  std::replace(path.begin(), path.end(), '\\', '/');
  return "/" + path;
}

const AssetEntry* lookup_asset(const AssetTable& table, std::string_view url_path) {
  const std::string key = asset_key_for_path(url_path);
  // For "/preview" the tries are "/preview", "/preview.html", "/preview/index.html", then
  // "/index.html". Any unknown route therefore gets the index page when the table has one.
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (const AssetEntry* e = table.find(candidate)) return e;
  return nullptr;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view url_path) {
  const AssetEntry* e = lookup_asset(table, url_path);
  if (!e) return fail("asset not found: " + std::string(url_path));
  auto body = brotli_decompress(e->body, e->body_size);
  if (!body) return fail(body.error());
  // The type comes from the found key, so "/preview" served from "/preview.html" is text/html.
  return ServedAsset{std::string(e->key), mime_type_for(e->key), std::move(*body)};
}

std::string mime_type_for(std::string_view name) {
  // Only the last path segment is read, so the dot in "v1.2/readme" is not taken as an extension.
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == name.npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == base.npos) return "application/octet-stream";
  const std::string ext = lower(base.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> table{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"ico", "image/vnd.microsoft.icon"},
      {"tif", "image/tiff"},        {"tiff", "image/tiff"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"xml", "application/xml"},
  }};
  for (const auto& [e, m] : table)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("Brotli decoder could not be created");
  std::string out;
  // One 64 KiB buffer is reused each round; its filled part is appended to out.
  std::array<uint8_t, 65536> buffer;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  while (true) {
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // The produced byte count is the buffer size minus what the decoder left free.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the stream's end are refused rather than ignored.
      if (avail_in != 0) return fail("Brotli stream has trailing data");
      return out;
    }
    // The buffer filled up; avail_in and next_in keep the decoder's progress, so the loop only
    // needs a fresh buffer.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole body was given at once, so a request for more input means it ended early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("Brotli stream is truncated");
    return fail(std::string("Brotli stream is corrupt: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace tessera::shell
