// Generates the C++ source of an asset table from a folder of built front-end files:
//   tessera-gen-assets table <folder> <out.cpp> <qualified function name>
// Every regular file (hidden ones skipped) becomes the key "/" + its path inside the folder;
// identical files share one Brotli-compressed body. Each script also gets its
// "'sha256-<Base64>'" source expression. The function returns the table:
//   const tessera::shell::AssetTable& <name>();
// And a raw blob (the window icon):
//   tessera-gen-assets blob <file> <out.cpp> <qualified variable name>
// defines `extern const unsigned char <name>[]` and `<name>_size`.
// The output file is rewritten only when its text changes.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& data, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& os, const std::string& name, const std::string& bytes) {
  os << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n";
    os << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) os << "0";
  os << "\n};\n";
}

// "a::b::f" -> namespace and name.
std::pair<std::string, std::string> split_name(const std::string& qualified) {
  size_t pos = qualified.rfind("::");
  if (pos == std::string::npos) return {"", qualified};
  return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    if (read_file(out) == text) return;
  }
  fs::create_directories(out.parent_path(), ec);
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
    os << text;
    if (!os) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

std::string script_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

int table(const fs::path& folder, const fs::path& out, const std::string& qualified) {
  if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());
  std::map<std::string, fs::path> files;  // key -> file, sorted by key (byte order)
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), folder);
    if (rel.filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files["/" + rel.generic_string()] = it->path();
  }
  if (!files.count("/index.html"))
    throw std::runtime_error("the folder has no index.html: " + folder.string());

  std::map<std::string, size_t> body_of;  // file content -> body index
  std::vector<std::string> bodies;
  std::vector<std::pair<std::string, size_t>> entries;
  std::vector<std::string> hashes;
  for (const auto& [key, path] : files) {
    std::string data = read_file(path);
    const std::string ext = lower_ext(path);
    if (ext == ".js" || ext == ".mjs") hashes.push_back(script_hash(data));
    auto found = body_of.find(data);
    size_t index;
    if (found != body_of.end()) {
      index = found->second;
    } else {
      const bool text = ext == ".html" || ext == ".js" || ext == ".mjs" || ext == ".css" ||
                        ext == ".json" || ext == ".txt" || ext == ".svg" || ext == ".map";
      index = bodies.size();
      bodies.push_back(compress(data, text));
      body_of.emplace(std::move(data), index);
    }
    entries.emplace_back(key, index);
  }

  auto [ns, name] = split_name(qualified);
  std::ostringstream os;
  os << "// Generated by tessera-gen-assets from the built front-end files. Do not edit.\n"
     << "#include \"shell/context.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < bodies.size(); ++i)
    write_bytes(os, "body_" + std::to_string(i), bodies[i]);
  os << "const tessera::shell::AssetEntry entries[] = {\n";
  for (const auto& [key, index] : entries)
    os << "    {" << cpp_string(key) << ", body_" << index << ", sizeof body_" << index << "},\n";
  os << "};\n";
  os << "const std::string_view script_hashes[] = {\n";
  for (const auto& h : hashes) os << "    " << cpp_string(h) << ",\n";
  if (hashes.empty()) os << "    \"\",\n";
  os << "};\n";
  os << "const tessera::shell::AssetTable table{entries, std::span<const std::string_view>("
     << "script_hashes, " << hashes.size() << ")};\n}  // namespace\n\n";
  if (!ns.empty()) os << "namespace " << ns << " {\n";
  os << "const tessera::shell::AssetTable& " << name << "() { return table; }\n";
  if (!ns.empty()) os << "}  // namespace " << ns << "\n";
  write_if_changed(out, os.str());
  std::cout << "asset table " << qualified << ": " << entries.size() << " keys, " << bodies.size()
            << " bodies, " << hashes.size() << " scripts\n";
  return 0;
}

int blob(const fs::path& file, const fs::path& out, const std::string& qualified) {
  const std::string data = read_file(file);
  auto [ns, name] = split_name(qualified);
  std::ostringstream os;
  os << "// Generated by tessera-gen-assets from " << file.filename().string()
     << ". Do not edit.\n#include <cstddef>\n\n";
  if (!ns.empty()) os << "namespace " << ns << " {\n";
  os << "extern const unsigned char " << name << "[];\nextern const std::size_t " << name
     << "_size;\n";
  write_bytes(os, name, data);
  os << "const std::size_t " << name << "_size = " << data.size() << ";\n";
  if (!ns.empty()) os << "}  // namespace " << ns << "\n";
  write_if_changed(out, os.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[1]) != "table" && std::string(argv[1]) != "blob")) {
    std::cerr << "usage: tessera-gen-assets table <folder> <out.cpp> <function>\n"
                 "       tessera-gen-assets blob <file> <out.cpp> <variable>\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    if (std::string(argv[1]) == "table") return table(argv[2], argv[3], argv[4]);
    return blob(argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "tessera-gen-assets: " << e.what() << "\n";
    return 1;
  }
}
