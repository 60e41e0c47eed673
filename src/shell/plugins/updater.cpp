/*
 * Checks for, downloads, verifies and starts update installers. Updater::check asks the endpoints
 * in turn for a release manifest and picks the target's entry. download reads the minisign
 * signature first, fetches through https_fetch into a fresh folder from DownloadedFile::create,
 * and verifies the file once it is complete; start_installer runs it and hands the folder over.
 * https_fetch drives libcurl through a Transfer whose callbacks enforce the size limit and feed an
 * HttpSink. Each folder holds a lock file under flock and is tracked in a process-wide
 * LiveFolders. This lets the exit handler, a later run's remove_stale_downloads and a running
 * installer agree on who deletes it.
 */
#include "shell/plugins/updater.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/bridge.h"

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
  // The buffer is an upper bound of the decoded size: 8 characters give room for 9 bytes and
  // decode to at most 6. len then trims it.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // Spaces, tabs and line ends inside the text are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on "\n" and drops one "\r" before it: "a\r\nb\n" gives {"a", "b"}. A final newline adds
// no empty line, while blank lines inside are kept as empty ones.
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

// A missing or non-text field reads as an empty string, which the callers treat as absent.
std::string text_field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Transfer {
  const HttpSink* sink;
  const HttpLimits* limits;
  CURL* curl;
  bool started = false;
  uint64_t received = 0;
  std::optional<std::string> error;  // why the transfer was ended from here

  // Runs once per transfer: at the first body bytes or, for an empty body, after the transfer;
  // later calls only repeat whether it failed. A server-announced length above max_bytes fails
  // here before the sink sees anything.
  bool begin() {
    if (started) return !error;
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = static_cast<uint64_t>(length);
    if (announced && limits->max_bytes && *announced > limits->max_bytes) {
      error = too_large(limits->max_bytes);
      return false;
    }
    if (sink->start)
      if (auto r = sink->start(status, announced); !r) error = r.error();
    return !error;
  }
  static std::string too_large(uint64_t max) {
    return "the download is larger than the limit of " + std::to_string(max) + " bytes";
  }
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // curl ends a transfer when the callback returns a count other than len. For a zero-length call,
  // 0 would match, so 1 is returned instead.
  if (!t->begin()) return len == 0 ? 1 : 0;  // a short count ends the transfer
  t->received += len;
  // Counted before the sink sees the bytes, so with max_bytes 100, a piece that takes the total to
  // 101 is refused whole. A max_bytes of 0 means no limit.
  if (t->limits->max_bytes && t->received > t->limits->max_bytes) {
    t->error = Transfer::too_large(t->limits->max_bytes);
    return 0;
  }
  if (t->sink->data)
    if (auto r = t->sink->data({reinterpret_cast<const unsigned char*>(data), len}); !r) {
      t->error = r.error();
      return 0;
    }
  return len;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->started && !t->error && t->sink->tick) t->sink->tick();
  // Returning 0 lets curl continue. The tick is skipped until the response has started, and after
  // any error.
  return 0;
}

// A minisign signature, read and matched to the public key before anything is downloaded.
struct Minisign {
  // Set when the algorithm bytes are "ED"; the signed message is then the file's digest instead of
  // the file itself.
  bool prehashed = false;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  unsigned char global[crypto_sign_BYTES];
  std::string trusted_comment;
};

Result<Minisign> read_minisign(std::string_view signature_b64, std::string_view pubkey_b64) {
  // A negative result means the library cannot be used; repeated calls are allowed.
  if (sodium_init() < 0) return fail("the signature library could not start");
  // Public key: "untrusted comment: ..." then Base64 of "Ed" + key id (8) + key (32).
  auto pub_text = base64_decode(pubkey_b64);
  if (!pub_text) return fail("the public key is not valid Base64");
  std::vector<unsigned char> pk;
  for (auto line : lines_of({reinterpret_cast<const char*>(pub_text->data()), pub_text->size()})) {
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    auto raw = base64_decode(line);
    // Only the first line that is neither blank nor a comment is tried. If it does not decode, pk
    // stays empty and the size check below fails.
    if (raw) pk = std::move(*raw);
    break;
  }
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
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
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature; the global signature
  // is exactly 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the signature is malformed");
  Minisign m;
  m.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!m.prehashed && !plain) return fail("the signature algorithm is not supported");
  // The key ids at bytes 2 to 9 of both must match, so a signature made with another key gets its
  // own message.
  if (std::memcmp(sig->data() + 2, pk.data() + 2, 8) != 0)
    return fail("the signature was made with another key");
  std::memcpy(m.key, pk.data() + 10, sizeof m.key);
  std::memcpy(m.signature, sig->data() + 10, sizeof m.signature);
  std::memcpy(m.global, global->data(), sizeof m.global);
  // The text after "trusted comment: " is kept exactly as written, since the global signature
  // covers it.
  m.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  return m;
}

// `message` is the file itself for the plain form, its BLAKE2b-512 digest for the prehashed.
Result<void> check_minisign(const Minisign& m, std::span<const unsigned char> message) {
  if (crypto_sign_verify_detached(m.signature, message.data(), message.size(), m.key) != 0)
    return fail("the signature does not match the downloaded file");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot change without failing here.
  std::vector<unsigned char> global_data(m.signature, m.signature + sizeof m.signature);
  global_data.insert(global_data.end(), m.trusted_comment.begin(), m.trusted_comment.end());
  if (crypto_sign_verify_detached(m.global, global_data.data(), global_data.size(), m.key) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

std::string errno_text(const char* what, int code) {
  return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) +
         ")";
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  static Result<Mapping> open(const std::string& path, uint64_t size) {
    // mmap refuses a length of zero, so an empty file is an empty span with no mapping.
    if (size == 0) return Mapping(nullptr, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("the download could not be read", errno));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close can change it.
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return fail(errno_text("the download could not be read", e));
    // The mapping stays valid after its descriptor is closed.
    return Mapping(p, size);
  }
  Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
  Mapping& operator=(Mapping&&) = delete;
  // A moved-from mapping has data_ null and unmaps nothing.
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  Mapping(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;
  size_t size_;
};

// "30 minutes", "2 seconds", "1500 ms".
std::string duration_text(long ms) {
  auto unit = [](long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  // 1800000 gives "30 minutes", 60000 "1 minute", 2000 "2 seconds" and 1500 "1500 ms"; 0 reads "0
  // minutes".
  if (ms % 60000 == 0) return unit(ms / 60000, "minute");
  if (ms % 1000 == 0) return unit(ms / 1000, "second");
  return std::to_string(ms) + " ms";
}

std::string installer_name(const std::string& url) {
  std::string name = url.substr(url.find_last_of('/') + 1);
  if (size_t q = name.find_first_of("?#"); q != name.npos) name.resize(q);
  // Names beginning with "." are the folder's own (its lock file).
  if (name.empty() || name[0] == '.' || name.size() > 200) name = "tessera-installer";
  return name;
}

constexpr std::string_view kFolderPrefix = "tessera-update-";
constexpr const char* kLockName = ".lock";
constexpr const char* kNewLockName = ".lock-new";

// A folder name as mkdtemp makes it from "tessera-update-XXXXXX".
bool is_download_folder_name(std::string_view name) {
  // Exactly six letters or digits must follow the prefix, as in the names that create makes.
  if (name.size() != kFolderPrefix.size() + 6 || !starts_with(name, kFolderPrefix)) return false;
  for (char c : name.substr(kFolderPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The download folders of this process, removed when it ends. Never destroyed: a download
// thread may still be running while the process ends.
struct LiveFolders {
  std::mutex mutex;
  bool ended = false;
  std::map<std::string, std::string> files;  // folder -> the installer file in it
};
LiveFolders& live_folders() {
  // Allocated once and never freed, so the exit handler and any threads still running at exit
  // never see it destroyed.
  static LiveFolders* live = new LiveFolders;
  return *live;
}

// Each step ignores failure; rmdir fails, and leaves the folder, while anything else is still in
// it.
void remove_folder(const std::string& folder, const std::string& file) {
  ::unlink(file.c_str());
  ::unlink((folder + "/" + kLockName).c_str());
  ::rmdir(folder.c_str());
}

// At exit: the downloads that are still running, and the verified ones not installed. Their
// threads find the folder gone; nothing new is made after this.
void remove_live_folders() {
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  // Set under the lock before the removal, so create refuses to make any folder after this point.
  live.ended = true;
  for (const auto& [folder, file] : live.files) remove_folder(folder, file);
  live.files.clear();
}

}  // namespace

// Chosen at compile time; Updater looks it up as the key under the manifest's platforms.
std::string update_target() {
#if defined(_WIN32)
  return "windows-x86_64";
#else
  return "linux-x86_64";
#endif
}

Result<long> https_fetch(const std::string& url, const HttpOptions& http, const HttpLimits& limits,
                         const HttpSink& sink, const char* accept) {
  // curl_global_init must not run concurrently, and downloads run on several threads, so it runs
  // once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A plain address is refused here, before curl is set up.
  if (!starts_with(url, "https://")) return fail("the update address is not HTTPS: " + url);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be created");
  Transfer t{&sink, &limits, curl.get(), false, 0, std::nullopt};
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (accept) headers.reset(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The first request and every redirect are limited to HTTPS, with at most 10 redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals, which it needs when run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tessera-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The progress callback is installed only when the sink has a tick to call.
  if (sink.tick) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!http.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, http.ca_file.c_str());
  if (limits.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.timeout_ms);
  if (limits.connect_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  if (limits.low_speed_seconds > 0) {
    // curl's low-speed check needs a positive rate, so a stall rate of 0 bytes per second is
    // raised to 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.low_speed_bytes, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  }
  // curl refuses a transfer whose announced length passes max_bytes; without an announced length,
  // the write callback counts the bytes.
  if (limits.max_bytes > 0)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  // An error set by a callback comes first: curl then reports only a write failure, and this text
  // says why.
  if (t.error) return fail(*t.error);
  // A stall and a slow connect time out too; only the whole limit's end gets its own text. Our
  // clock started before curl's, so it has passed the limit whenever curl's has (curl's total
  // time can fall a little short of it).
  if (rc == CURLE_OPERATION_TIMEDOUT && limits.timeout_ms > 0 && !limits.timeout_error.empty() &&
      std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(limits.timeout_ms))
    return fail(limits.timeout_error);
  // This is curl's own refusal of the announced size, given the same text as the callback's.
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(Transfer::too_large(limits.max_bytes));
  if (rc != CURLE_OK) return fail(std::string(error[0] ? error : curl_easy_strerror(rc)));
  // An empty body never reached the write callback.
  if (!t.begin()) return fail(*t.error);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status is returned; each caller decides which ones it accepts.
  return status;
}

Result<HttpResponse> https_get(const std::string& url, const HttpOptions& http,
                               const char* accept) {
  HttpResponse response;
  HttpLimits limits;
  limits.timeout_ms = http.request_timeout_ms;
  // The connect phase is given the whole request time as its own limit.
  limits.connect_timeout_ms = http.request_timeout_ms;
  limits.max_bytes = http.max_manifest_bytes;
  HttpSink sink;
  // The body is collected whole; max_manifest_bytes bounds its size.
  sink.data = [&](std::span<const unsigned char> piece) -> Result<void> {
    response.body.insert(response.body.end(), piece.begin(), piece.end());
    return {};
  };
  auto status = https_fetch(url, http, limits, sink, accept);
  if (!status) return fail(status.error());
  response.status = *status;
  return response;
}

Result<std::optional<UpdateOffer>> read_manifest(const nlohmann::json& manifest,
                                                 const std::string& target, const SemVer& current) {
  if (!manifest.is_object()) return fail("the release manifest is not a JSON object");
  auto v = manifest.find("version");
  if (v == manifest.end() || !v->is_string()) return fail("the release manifest has no version");
  std::string_view vtext = v->get_ref<const std::string&>();
  // "v1.2.3" and "V1.2.3" both parse as 1.2.3, while offer.version keeps the text as written.
  if (!vtext.empty() && (vtext[0] == 'v' || vtext[0] == 'V')) vtext.remove_prefix(1);
  auto version = SemVer::parse(vtext);
  if (!version) return fail(version.error());
  // An equal or older version is no update: the result holds no offer.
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
      // Without the exact key, the first key in key order that begins with the target and "-" is
      // taken: target "linux-x86_64" matches the key "linux-x86_64-deb".
      for (auto it = p->begin(); it != p->end(); ++it)
        if (starts_with(it.key(), target + "-")) {
          entry = &it.value();
          break;
        }
    }
    if (!entry) return fail("the platform `" + target + "` was not found in the release manifest");
  } else {
    // A manifest without platforms holds url and signature at its top level.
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
  auto m = read_minisign(signature_b64, pubkey_b64);
  if (!m) return fail(m.error());
  if (!m->prehashed) return check_minisign(*m, data);
  // crypto_generichash with its largest output, 64 bytes, is BLAKE2b-512, the digest that the
  // prehashed form signs.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
  return check_minisign(*m, digest);
}

uint64_t ProgressThrottle::add(uint64_t n, Clock::time_point now) {
  pending_ += n;
  // With nothing pending, last_ is left untouched, so an empty tick does not restart the interval.
  if (pending_ == 0) return 0;
  // pending / total >= 1 %, without overflow for any length
  const bool share = total_ && (pending_ >= *total_ / 100 + (*total_ % 100 != 0));
  // With neither a 1 % share nor the interval passed, the bytes stay pending.
  if (!share && now - last_ < interval_) return 0;
  last_ = now;
  return std::exchange(pending_, 0);
}

uint64_t ProgressThrottle::flush() {
  return std::exchange(pending_, 0);
}

std::string download_parent() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

Result<DownloadedFile> DownloadedFile::create(const std::string& name) {
  static std::once_flag once;
  // The exit handler is registered once, at the first download.
  std::call_once(once, [] { std::atexit(remove_live_folders); });
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  // Once the exit handler has run, no folder is made that nothing would remove.
  if (live.ended) return fail("the program is ending");
  std::string templ = download_parent() + "/" + std::string(kFolderPrefix) + "XXXXXX";
  // mkdtemp makes a new folder that only the user can enter.
  if (!::mkdtemp(templ.data()))
    return fail(errno_text("the installer folder could not be made", errno));
  // The lock is taken before it gets the name that others look for: a folder whose lock file
  // can be found is never one that is being made.
  const std::string new_lock = templ + "/" + kNewLockName, lock_path = templ + "/" + kLockName;
  // O_EXCL and O_NOFOLLOW ensure the lock is a newly created file, not a link placed in the
  // folder.
  int lock_fd = ::open(new_lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // If any step fails, the others are undone; errno is kept from the failing call before the
  // cleanup calls can change it.
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0 ||
      ::rename(new_lock.c_str(), lock_path.c_str()) != 0) {
    const int e = errno;
    if (lock_fd >= 0) ::close(lock_fd);
    ::unlink(new_lock.c_str());
    ::rmdir(templ.c_str());
    return fail(errno_text("the installer folder could not be made", e));
  }
  std::string path = templ + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    remove_folder(templ, path);
    ::close(lock_fd);
    return fail(errno_text("the installer could not be written", e));
  }
  // Recorded before returning, so the exit handler removes the folder even while its download
  // runs.
  live.files[templ] = path;
  return DownloadedFile(std::move(templ), std::move(path), fd, lock_fd);
}

void remove_stale_downloads(const std::string& parent) {
  // Each folder is opened relative to this descriptor, so all names are looked up in the same
  // directory.
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a dup is passed and
  // parent_fd stays open.
  DIR* dir = ::fdopendir(::dup(parent_fd));
  // Names are gathered first and acted on afterwards, so the removals do not disturb the directory
  // reading.
  std::vector<std::string> candidates;
  if (dir) {
    while (dirent* e = ::readdir(dir))
      if (is_download_folder_name(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : candidates) {
    int folder_fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) continue;
    struct stat st {};
    int lock_fd = -1;
    // Only folders owned by the effective user are considered. The lock is opened without
    // blocking, in case it is not a regular file.
    if (::fstat(folder_fd, &st) == 0 && st.st_uid == ::geteuid())
      lock_fd = ::openat(folder_fd, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Held: a running instance downloads into it, or its installer runs from there.
    if (lock_fd >= 0 && ::fstat(lock_fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock stays held until the folder is gone, so a second instance scanning at the same
      // time skips it.
      std::vector<std::string> files;
      bool only_files = false;
      if (DIR* inner = ::fdopendir(::dup(folder_fd))) {
        only_files = true;
        while (dirent* e = ::readdir(inner)) {
          const std::string_view n = e->d_name;
          if (n == "." || n == ".." || n == kLockName) continue;
          // Every entry must be a regular file, checked without following links. Any other kind of
          // entry keeps the whole folder.
          only_files = only_files &&
                       ::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(st.st_mode);
          files.emplace_back(n);
        }
        ::closedir(inner);
      }
      // A download folder holds files only: one with anything else was not made here.
      if (only_files) {
        // Files go first, then the lock, then the emptied folder. If any unlink fails, the final
        // removal fails and the folder stays.
        for (const std::string& f : files) ::unlinkat(folder_fd, f.c_str(), 0);
        ::unlinkat(folder_fd, kLockName, 0);
        ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
      }
    }
    // Closing releases the lock only after the removal.
    if (lock_fd >= 0) ::close(lock_fd);
    ::close(folder_fd);
  }
  ::close(parent_fd);
}

// The moved-from object keeps no folder or descriptor, so its destructor removes nothing.
DownloadedFile::DownloadedFile(DownloadedFile&& o) noexcept
    : folder_(std::exchange(o.folder_, {})),
      path_(std::exchange(o.path_, {})),
      fd_(std::exchange(o.fd_, -1)),
      lock_fd_(std::exchange(o.lock_fd_, -1)) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& o) noexcept {
  if (this != &o) {
    // The target's own folder is removed before it takes over the other's.
    remove();
    folder_ = std::exchange(o.folder_, {});
    path_ = std::exchange(o.path_, {});
    fd_ = std::exchange(o.fd_, -1);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
  }
  return *this;
}

DownloadedFile::~DownloadedFile() {
  remove();
}

// close can report a write that failed late, so its error is returned.
Result<void> DownloadedFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(errno_text("the installer could not be written", errno));
  return {};
}

// The folder is dropped from LiveFolders, so neither the exit handler nor a destructor deletes it.
// The descriptors close here, while a started installer holds its own copy of the lock.
void DownloadedFile::keep() {
  if (!folder_.empty()) {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.files.erase(folder_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  fd_ = lock_fd_ = -1;
  folder_.clear();
  path_.clear();
}

void DownloadedFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!folder_.empty()) {
    // erase gives 0 when the exit handler has already removed the folder, and then nothing is
    // unlinked a second time.
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    // Once the process ends, the folder is gone already.
    if (live.files.erase(folder_)) remove_folder(folder_, path_);
  }
  // The lock goes last: until the folder is gone, no one else takes it for a stale one.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  // Until this close, remove_stale_downloads of another instance cannot take the lock and treat
  // the folder as stale.
  lock_fd_ = -1;
  folder_.clear();
  path_.clear();
}

Updater::Updater(UpdaterSettings settings, SemVer current, std::string target, HttpOptions http)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      target_(std::move(target)),
      http_(std::move(http)) {}

Result<std::optional<UpdateOffer>> Updater::check() const {
  // This text is what the failure carries when there are no endpoints.
  std::string last_error = "no update endpoint is configured";
  for (const std::string& endpoint : settings_.endpoints) {
    auto response = https_get(endpoint, http_, "application/json");
    if (!response) {
      last_error = response.error();
      continue;
    }
    // A transport failure or a status outside 2xx moves on to the next endpoint; if all fail, the
    // last such reason is reported.
    if (response->status < 200 || response->status > 299) {
      last_error = "the update endpoint answered with status " + std::to_string(response->status);
      continue;
    }
    // 204 means no update, whatever the version.
    if (response->status == 204) return std::optional<UpdateOffer>();
    const std::string_view text(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    // The nesting limit is the one used for page messages. A manifest that fails here or in
    // parsing ends the check without trying the remaining endpoints.
    if (nesting_exceeds(text, kMaxMessageDepth))
      return fail("the release manifest nests too deeply");
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded()) return fail("the release manifest is not valid JSON");
    return read_manifest(manifest, target_, current_);
  }
  return fail("Could not fetch a valid release manifest: " + last_error);
}

Result<DownloadedFile> Updater::download(const UpdateOffer& offer,
                                         const DownloadProgress& progress) const {
  // The signature is read first: a download it cannot verify is not fetched at all.
  auto signature = read_minisign(offer.signature, settings_.pubkey);
  if (!signature) return fail(signature.error());
  // The file is named after the last segment of the url.
  auto file = DownloadedFile::create(installer_name(offer.url));
  if (!file) return fail(file.error());

  crypto_generichash_state hash;
  // Started for every download but fed only for the prehashed form.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::optional<uint64_t> announced;
  std::optional<ProgressThrottle> throttle;
  uint64_t received = 0;
  // A zero count, which the throttle gives while it holds bytes back, reports nothing.
  auto report = [&](uint64_t n) {
    if (n && progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };

  HttpLimits limits;
  limits.timeout_ms = http_.download_timeout_ms;
  limits.timeout_error = "the download did not finish within " + duration_text(limits.timeout_ms);
  limits.connect_timeout_ms = http_.connect_timeout_ms;
  limits.low_speed_bytes = http_.stall_bytes_per_second;
  limits.low_speed_seconds = http_.stall_seconds;
  limits.max_bytes = http_.max_download_bytes;
  HttpSink sink;
  // The callbacks use these locals by reference; https_fetch calls them only before it returns.
  sink.start = [&](long status, std::optional<uint64_t> length) -> Result<void> {
    // A status outside 2xx fails here, before any byte is written.
    if (status < 200 || status > 299)
      return fail("the download answered with status " + std::to_string(status));
    announced = length;
    throttle.emplace(length, ProgressThrottle::Clock::now());
    if (progress) {
      nlohmann::json data = {{"contentLength", nullptr}};
      // An unknown or zero length is sent as null.
      if (length && *length > 0) data["contentLength"] = *length;
      progress({{"event", "Started"}, {"data", data}});
    }
    return {};
  };
  sink.data = [&](std::span<const unsigned char> piece) -> Result<void> {
    // Counts every byte written; the plain form later maps exactly this many.
    received += piece.size();
    // With an announced length of 1000, byte 1001 fails the download.
    if (announced && received > *announced)
      return fail("the download is longer than the server announced");
    size_t off = 0;
    while (off < piece.size()) {
      // write may take only part of the piece, and an interrupted write is retried.
      ssize_t n = ::write(file->fd(), piece.data() + off, piece.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text("the installer could not be written", errno));
      }
      off += static_cast<size_t>(n);
    }
    if (signature->prehashed) crypto_generichash_update(&hash, piece.data(), piece.size());
    report(throttle->add(piece.size(), ProgressThrottle::Clock::now()));
    return {};
  };
  // What gathered before a pause in the download is reported once the interval has passed.
  sink.tick = [&] { report(throttle->add(0, ProgressThrottle::Clock::now())); };
  auto status = https_fetch(offer.url, http_, limits, sink, "application/octet-stream");
  if (!status) return fail(status.error());
  // Closed before verifying, so a late write error shows up here and the whole file is on disk for
  // the mapping.
  if (auto r = file->close(); !r) return fail(r.error());
  // What the throttle still holds is reported before Finished.
  report(throttle->flush());
  if (progress) progress({{"event", "Finished"}});

  if (signature->prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash, digest, sizeof digest);
    if (auto r = check_minisign(*signature, digest); !r) return fail(r.error());
  } else {
    // The plain form signs the whole file: it is verified on a read-only mapping of the
    // written file, which the page cache holds, not a copy on the heap.
    auto mapping = Mapping::open(file->path(), received);
    if (!mapping) return fail(mapping.error());
    if (auto r = check_minisign(*signature, mapping->bytes()); !r) return fail(r.error());
  }
  // On any failure before this point, the file's destructor removes its folder.
  return std::move(*file);
}

Result<std::string> Updater::start_installer(DownloadedFile installer) const {
  const std::string path = installer.path();
  if (path.empty()) return fail("the update was not downloaded");
  // Only the owner may run the installer.
  if (::chmod(path.c_str(), 0700) != 0)
    return fail(errno_text("the installer could not be made executable", errno));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session keeps the installer running after this process ends.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The installer holds the folder's lock while it runs (a dup2 onto itself clears
  // close-on-exec), so that an instance started meanwhile leaves its folder alone.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (installer.lock_fd() >= 0)
    posix_spawn_file_actions_adddup2(&actions, installer.lock_fd(), installer.lock_fd());
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, so rc is what gets
  // reported.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string("the installer could not be started: ") + std::strerror(rc));
  // Only a started installer keeps its folder; on failure, this function's installer is destroyed
  // and removes it.
  installer.keep();
  return path;
}

}  // namespace tessera::shell
