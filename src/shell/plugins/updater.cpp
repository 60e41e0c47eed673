#include "shell/plugins/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

extern char** environ;

namespace tessera::shell {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    start = end + 1;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Transfer {
  std::vector<unsigned char>* body;
  const std::function<void(std::optional<uint64_t>)>* started;
  const std::function<void(size_t)>* chunk;
  CURL* curl;
  bool announced = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->announced) {
    t->announced = true;
    if (t->started && *t->started) {
      curl_off_t total = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*t->started)(total >= 0 ? std::optional<uint64_t>(total) : std::nullopt);
    }
  }
  t->body->insert(t->body->end(), data, data + len);
  if (t->chunk && *t->chunk) (*t->chunk)(len);
  return len;
}

}  // namespace

std::string update_target() {
#if defined(_WIN32)
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

Result<HttpResponse> https_get(const std::string& url, const HttpOptions& http,
                               const std::function<void(std::optional<uint64_t>)>& started,
                               const std::function<void(size_t)>& chunk, const char* accept) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!starts_with(url, "https://")) return fail("the update address is not HTTPS: " + url);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be created");
  HttpResponse response;
  Transfer t{&response.body, &started, &chunk, curl.get()};
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (accept) headers.reset(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tessera-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!http.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, http.ca_file.c_str());
  if (http.timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, http.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(std::string(error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (!t.announced && started) started(std::optional<uint64_t>(0));
  return response;
}

Result<std::optional<UpdateOffer>> read_manifest(const nlohmann::json& manifest,
                                                 const std::string& target, const SemVer& current) {
  if (!manifest.is_object()) return fail("the release manifest is not a JSON object");
  auto v = manifest.find("version");
  if (v == manifest.end() || !v->is_string()) return fail("the release manifest has no version");
  std::string_view vtext = v->get_ref<const std::string&>();
  if (!vtext.empty() && (vtext[0] == 'v' || vtext[0] == 'V')) vtext.remove_prefix(1);
  auto version = SemVer::parse(vtext);
  if (!version) return fail(version.error());
  if (!(current < *version)) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  offer.version = v->get<std::string>();
  offer.notes = text_field(manifest, "notes");
  offer.pub_date = text_field(manifest, "pub_date");
  const nlohmann::json* entry = nullptr;
  if (auto p = manifest.find("platforms"); p != manifest.end()) {
    if (!p->is_object()) return fail("the release manifest's platforms is not an object");
    if (auto e = p->find(target); e != p->end()) {
      entry = &*e;
    } else {
      for (auto it = p->begin(); it != p->end(); ++it)
        if (starts_with(it.key(), target + "-")) {
          entry = &it.value();
          break;
        }
    }
    if (!entry) return fail("the platform `" + target + "` was not found in the release manifest");
  } else {
    entry = &manifest;
  }
  if (!entry->is_object()) return fail("the release manifest's entry is not an object");
  offer.url = text_field(*entry, "url");
  offer.signature = text_field(*entry, "signature");
  if (offer.url.empty() || offer.signature.empty())
    return fail("the release manifest has no url or signature for `" + target + "`");
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<void> verify_minisign(std::span<const unsigned char> data, std::string_view signature_b64,
                             std::string_view pubkey_b64) {
  if (sodium_init() < 0) return fail("the signature library could not start");
  // Public key: "untrusted comment: ..." then Base64 of "Ed" + key id (8) + key (32).
  auto pub_text = base64_decode(pubkey_b64);
  if (!pub_text) return fail("the public key is not valid Base64");
  std::vector<unsigned char> pk;
  for (auto line : lines_of({reinterpret_cast<const char*>(pub_text->data()), pub_text->size()})) {
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    auto raw = base64_decode(line);
    if (raw) pk = std::move(*raw);
    break;
  }
  if (pk.size() != 42 || pk[0] != 'E' || pk[1] != 'd') return fail("the public key is malformed");

  // Signature: "untrusted comment: ...", Base64 of alg (2) + key id (8) + signature (64),
  // "trusted comment: ...", Base64 of the global signature (64).
  auto sig_text = base64_decode(signature_b64);
  if (!sig_text) return fail("the signature is not valid Base64");
  auto lines = lines_of({reinterpret_cast<const char*>(sig_text->data()), sig_text->size()});
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return fail("the signature is malformed");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the signature is malformed");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return fail("the signature algorithm is not supported");
  if (std::memcmp(sig->data() + 2, pk.data() + 2, 8) != 0)
    return fail("the signature was made with another key");
  const unsigned char* key = pk.data() + 10;
  const unsigned char* signature = sig->data() + 10;

  int ok;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key);
  } else {
    ok = crypto_sign_verify_detached(signature, data.data(), data.size(), key);
  }
  if (ok != 0) return fail("the signature does not match the downloaded file");

  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  std::vector<unsigned char> global_data(signature, signature + 64);
  global_data.insert(global_data.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_data.data(), global_data.size(), key) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

Updater::Updater(UpdaterSettings settings, SemVer current, std::string target, HttpOptions http)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      target_(std::move(target)),
      http_(std::move(http)) {}

Result<std::optional<UpdateOffer>> Updater::check() const {
  std::string last_error = "no update endpoint is configured";
  for (const std::string& endpoint : settings_.endpoints) {
    auto response = https_get(endpoint, http_, {}, {}, "application/json");
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last_error = "the update endpoint answered with status " + std::to_string(response->status);
      continue;
    }
    if (response->status == 204) return std::optional<UpdateOffer>();
    nlohmann::json manifest = nlohmann::json::parse(response->body, nullptr, false);
    if (manifest.is_discarded()) return fail("the release manifest is not valid JSON");
    return read_manifest(manifest, target_, current_);
  }
  return fail("Could not fetch a valid release manifest: " + last_error);
}

Result<std::vector<unsigned char>> Updater::download(const UpdateOffer& offer,
                                                     const DownloadProgress& progress) const {
  auto started = [&](std::optional<uint64_t> length) {
    if (!progress) return;
    nlohmann::json data = {{"contentLength", nullptr}};
    if (length && *length > 0) data["contentLength"] = *length;
    progress({{"event", "Started"}, {"data", data}});
  };
  auto chunk = [&](size_t n) {
    if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };
  auto response = https_get(offer.url, http_, started, chunk, "application/octet-stream");
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299)
    return fail("the download answered with status " + std::to_string(response->status));
  if (progress) progress({{"event", "Finished"}});
  auto verified = verify_minisign(response->body, offer.signature, settings_.pubkey);
  if (!verified) return fail(verified.error());
  return std::move(response->body);
}

Result<std::string> Updater::start_installer(const UpdateOffer& offer,
                                             std::span<const unsigned char> verified) const {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessera-update-XXXXXX";
  std::vector<char> dir(templ.begin(), templ.end());
  dir.push_back('\0');
  if (!::mkdtemp(dir.data()))
    return fail(std::string("the installer folder could not be made: ") + std::strerror(errno));
  std::string name = offer.url.substr(offer.url.find_last_of('/') + 1);
  if (size_t q = name.find_first_of("?#"); q != name.npos) name.resize(q);
  if (name.empty() || name == "." || name == "..") name = "tessera-installer";
  std::string path = std::string(dir.data()) + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0)
    return fail(std::string("the installer could not be written: ") + std::strerror(errno));
  size_t off = 0;
  while (off < verified.size()) {
    ssize_t n = ::write(fd, verified.data() + off, verified.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::string("the installer could not be written: ") + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return fail(std::string("the installer could not be written: ") + std::strerror(errno));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string("the installer could not be started: ") + std::strerror(rc));
  return path;
}

}  // namespace tessera::shell
