#pragma once
// The updater service: release-manifest check over HTTPS, download with progress, minisign
// (Ed25519) signature check against the built-in public key, and the hand-over to the installer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "shell/context.h"

namespace tessera::shell {

// The target name of this build in the manifest's `platforms`.
std::string update_target();

// An update that a manifest offers for this target.
struct UpdateOffer {
  std::string version;  // as the manifest writes it
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Reads a manifest: none when its version is not newer than `current`; a failure when it is
// malformed, its version is not a valid semantic version (a leading "v" is allowed), or it has
// no entry for `target` (a `platforms` entry named `target` or `target-<installer kind>`, or a
// top-level `url` and `signature`).
Result<std::optional<UpdateOffer>> read_manifest(const nlohmann::json& manifest,
                                                 const std::string& target, const SemVer& current);

// Verifies `data` against a minisign signature (Base64 of the whole .minisig text) and a public
// key (Base64 of the whole two-line public-key text). Both the plain ("Ed") and the prehashed
// ("ED", BLAKE2b-512) signatures are accepted; the trusted comment's global signature must
// verify as well.
Result<void> verify_minisign(std::span<const unsigned char> data, std::string_view signature_b64,
                             std::string_view pubkey_b64);

// Progress of a download, as the page receives it:
// {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
using DownloadProgress = std::function<void(const nlohmann::json& message)>;

// How the updater talks to its hosts. The defaults are the program's; tests shorten them.
struct HttpOptions {
  std::string ca_file;  // extra trust anchor (tests); empty: the system's
  // One manifest request, from connecting to the last byte. The check asks at most every
  // endpoint once, so it ends within endpoints x this.
  long request_timeout_ms = 15000;
  // Connecting for a download (the TLS handshake included).
  long connect_timeout_ms = 15000;
  // A download that moves fewer than `stall_bytes_per_second` for `stall_seconds` in a row
  // (waiting for the answer included) has stalled and ends.
  long stall_seconds = 30;
  long stall_bytes_per_second = 1024;
  // A whole download, from connecting to the last byte. A download that keeps just above the
  // stall rate would otherwise run for days up to `max_download_bytes`; 30 minutes bring an
  // installer of 100 MiB over a link of 0.5 Mbit/s.
  long download_timeout_ms = 30L * 60 * 1000;
  uint64_t max_manifest_bytes = uint64_t{1} << 20;
  // No installer is larger than this, whatever the server announces.
  uint64_t max_download_bytes = uint64_t{512} << 20;
};

// Gathers the pieces of a download into progress messages at a bounded rate: a chunk length is
// reported once at least 1 % of the announced length, or `interval` since the last report, has
// gathered; `flush` gives what is left at the end. The reported lengths add up to the bytes.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(std::optional<uint64_t> total, Clock::time_point start,
                   Clock::duration interval = std::chrono::milliseconds(50))
      : total_(total && *total > 0 ? total : std::nullopt), last_(start), interval_(interval) {}
  // `n` more bytes at `now`: the chunk length to report now, or 0.
  uint64_t add(uint64_t n, Clock::time_point now);
  uint64_t flush();

 private:
  std::optional<uint64_t> total_;
  Clock::time_point last_;
  Clock::duration interval_;
  uint64_t pending_ = 0;
};

// A downloaded installer, alone in a private folder (mode 0700) of its own,
// "$TMPDIR/tessera-update-XXXXXX", beside the folder's lock file, which this process holds
// locked (flock) as long as the download is its own. File and folder are removed when this
// goes out of scope, unless `keep` was called, and at the latest when the process ends
// (exit): no download outlives the program. A process that ended otherwise leaves its folder
// unlocked, for `remove_stale_downloads` at the next start.
class DownloadedFile {
 public:
  static Result<DownloadedFile> create(const std::string& name);
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  ~DownloadedFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The descriptor of the locked lock file; an installer started from the folder inherits it.
  int lock_fd() const { return lock_fd_; }
  // Closes the file for writing.
  Result<void> close();
  // Leaves file and folder in place, for the installer that runs from there: the folder stays
  // locked while a process that inherited the lock runs.
  void keep();

 private:
  DownloadedFile(std::string folder, std::string path, int fd, int lock_fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(fd), lock_fd_(lock_fd) {}
  void remove();
  std::string folder_, path_;
  int fd_ = -1, lock_fd_ = -1;
};

// The folder under which downloads go: $TMPDIR, else /tmp.
std::string download_parent();

// Removes, under `parent`, the download folders of runs that have ended: only folders named
// exactly as `DownloadedFile` names them, owned by this user, holding a lock file that no
// running process holds; of these only the regular files inside, then the folder (a folder
// that holds anything else stays). Folders of running instances are left alone.
void remove_stale_downloads(const std::string& parent);

class Updater {
 public:
  Updater(UpdaterSettings settings, SemVer current, std::string target, HttpOptions http = {});

  // Asks the endpoints in order; the first that answers 2xx decides (204: no update).
  Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer's installer into a private folder as it arrives and verifies its
  // signature on the file. Refused, and nothing left behind, when the signature cannot be
  // read, the download fails, stalls, grows past the length the server announced or past
  // `max_download_bytes`, or does not verify.
  Result<DownloadedFile> download(const UpdateOffer& offer, const DownloadProgress& progress) const;

  // Makes the verified installer executable and starts it, detached. Gives its path; the file
  // then stays where it is.
  Result<std::string> start_installer(DownloadedFile installer) const;

 private:
  UpdaterSettings settings_;
  SemVer current_;
  std::string target_;
  HttpOptions http_;
};

// One HTTPS GET (redirects followed, https only), the body as it arrives.
struct HttpLimits {
  long timeout_ms = 0;        // the whole request; 0: none
  std::string timeout_error;  // the failure when the whole request reached it; empty: curl's
  long connect_timeout_ms = 15000;
  long low_speed_bytes = 0, low_speed_seconds = 0;  // 0: no low-speed limit
  uint64_t max_bytes = 0;                           // refused past this; 0: no limit
};
struct HttpSink {
  // Once, before the first byte of the body (also for an empty one): the status and the length
  // the server announced. A failure ends the transfer with its text.
  std::function<Result<void>(long status, std::optional<uint64_t> length)> start;
  // Each piece of the body as it arrives; a failure ends the transfer with its text.
  std::function<Result<void>(std::span<const unsigned char>)> data;
  // Now and then once the body has begun, also while nothing arrives (about once a second).
  std::function<void()> tick;
};
Result<long> https_fetch(const std::string& url, const HttpOptions& http, const HttpLimits& limits,
                         const HttpSink& sink, const char* accept = nullptr);

// A small body in memory, within `request_timeout_ms` and `max_manifest_bytes`.
struct HttpResponse {
  long status = 0;
  std::vector<unsigned char> body;
};
Result<HttpResponse> https_get(const std::string& url, const HttpOptions& http,
                               const char* accept = nullptr);

}  // namespace tessera::shell
