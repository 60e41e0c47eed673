#pragma once
// The updater service: release-manifest check over HTTPS, download with progress, minisign
// (Ed25519) signature check against the built-in public key, and the hand-over to the installer.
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
// malformed or has no entry for `target` (a `platforms` entry named `target` or
// `target-<installer kind>`, or a top-level `url` and `signature`).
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

struct HttpOptions {
  std::string ca_file;       // extra trust anchor (tests); empty: the system's
  long timeout_seconds = 0;  // 0: none
};

class Updater {
 public:
  Updater(UpdaterSettings settings, SemVer current, std::string target, HttpOptions http = {});

  // Asks the endpoints in order; the first that answers 2xx decides (204: no update).
  Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer's installer and verifies its signature; gives the verified bytes.
  Result<std::vector<unsigned char>> download(const UpdateOffer& offer,
                                              const DownloadProgress& progress) const;

  // Writes verified installer bytes to a fresh private folder as an executable file and
  // starts it, detached. Gives the installer's path.
  Result<std::string> start_installer(const UpdateOffer& offer,
                                      std::span<const unsigned char> verified) const;

 private:
  UpdaterSettings settings_;
  SemVer current_;
  std::string target_;
  HttpOptions http_;
};

// One HTTPS GET (redirects followed, https only). `chunk` is called per received piece after
// `started` (with the length when known).
struct HttpResponse {
  long status = 0;
  std::vector<unsigned char> body;
};
Result<HttpResponse> https_get(const std::string& url, const HttpOptions& http,
                               const std::function<void(std::optional<uint64_t>)>& started = {},
                               const std::function<void(size_t)>& chunk = {},
                               const char* accept = nullptr);

}  // namespace tessera::shell
