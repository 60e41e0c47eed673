// The updater: version order, both manifest forms, minisign signatures with keys made here,
// and the whole road against a real HTTPS server on 127.0.0.1 with a certificate made here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "harness.h"
#include "shell/context.h"
#include "shell/plugins/updater.h"

namespace {

using namespace tessera;
using namespace tessera::shell;
using shell_test::json;
using shell_test::read_text;
using shell_test::TempDir;
using shell_test::write_text;
namespace fs = std::filesystem;

// The result of SemVer::parse is dereferenced without a check, so callers may pass only text that
// parses.
SemVer v(const char* text) {
  return *SemVer::parse(text);
}

TEST(SemVer, Order) {
  // The order covers several cases. Numeric parts compare as numbers, so 0.2.0 comes before 0.10.0
  // and beta.2 before beta.11. A numeric identifier comes before an alphanumeric one, so alpha.1
  // comes before alpha.beta. A shorter prerelease comes before a longer one that extends it. Any
  // prerelease comes before its release.
  const char* ascending[] = {"0.0.9",      "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                             "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                             "0.1.0",      "0.1.1",        "0.2.0",         "0.10.0",
                             "1.0.0",      "10.0.0"};
  // Each adjacent pair is checked in both directions, so the order must be strict and not merely
  // consistent; `i + 1 < size` keeps the last index in range.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1])) << ascending[i] << " " << ascending[i + 1];
    EXPECT_FALSE(v(ascending[i + 1]) < v(ascending[i]));
  }
  // Build metadata after `+` takes no part in equality.
  EXPECT_TRUE(v("0.1.0+build.5") == v("0.1.0"));
  // These are refused for too few or too many parts, a leading zero, a non-digit, an empty text,
  // an empty prerelease, a leading sign or an empty part.
  for (const char* bad : {"1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "", "1.0.0-", "-1.0.0", "1..0"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVer, OnlyValidVersionsAreRead) {
  // Each of these must survive a round trip unchanged. The cases include alphanumeric prerelease
  // identifiers with leading zeros, hyphens inside identifiers, and build metadata with leading
  // zeros. The major part may also be the largest value that fits in 64 unsigned bits.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-0", "1.0.0-0a", "1.0.0-00a",
                           "1.0.0-alpha.0.1", "1.0.0-x-y-z.--", "1.0.0-rc.1+build.01", "1.0.0+0001",
                           "1.0.0+-", "18446744073709551615.0.0"}) {
    auto parsed = SemVer::parse(good);
    ASSERT_TRUE(parsed) << good;
    // The text must come back exactly, so parse keeps build metadata and prerelease identifiers as
    // they were written, leading zeros in build metadata included.
    EXPECT_EQ(parsed->to_string(), good);
  }
  // Refused: purely numeric prerelease identifiers with leading zeros (the alphanumeric 0a and 00a
  // above pass), leading zeros in the core, empty identifiers or metadata, characters outside
  // letters, digits and hyphen, surrounding whitespace, signs, a value one above the 64-bit range,
  // and a `v` prefix.
  for (const char* bad : {"1.0.0-01",
                          "1.0.0-alpha.01",
                          "1.0.0-0.00",
                          "1.0.0-00",
                          "00.1.0",
                          "0.01.0",
                          "0.1.00",
                          "1.0.0-",
                          "1.0.0+",
                          "1.0.0-a..b",
                          "1.0.0-a.",
                          "1.0.0-.a",
                          "1.0.0+a..b",
                          "1.0.0-+b",
                          "1.0.0+a+b",
                          "1.0.0-a_b",
                          "1.0.0-ä",
                          " 1.0.0",
                          "1.0.0 ",
                          "+1.0.0",
                          "1.+0.0",
                          "1.0.0\n",
                          "18446744073709551616.0.0",
                          "1.0",
                          "1.0.0.0",
                          "v1.0.0"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

// An invalid version makes read_manifest fail outright rather than offer nothing, even when the
// version would be newer than the current one.
TEST(Manifest, AnInvalidVersionIsNeverOffered) {
  const SemVer current = v("0.1.0");
  for (const char* bad : {"1.0.0-01", "1.0.0-beta.007", "99.0.0-", "1.0.0+", "01.0.0", "1.0"}) {
    json m = {{"version", bad}, {"url", "https://h/t"}, {"signature", "s"}};
    // read_manifest's result has two levels: the outer one says whether the manifest could be
    // read, and the inner one says whether it holds an offer.
    auto r = read_manifest(m, "linux-x86_64", current);
    EXPECT_FALSE(r) << bad;
  }
}

// Two manifest forms are tested. One keeps url and signature per platform under `platforms`, and
// the other keeps them at the top level. In both forms an offer is made only for a version
// strictly greater than the current one.
TEST(Manifest, BothFormsAndTheVersionRule) {
  const SemVer current = v("0.1.0");
  json platforms = {{"version", "0.2.0"},
                    {"notes", "fixes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"windows-x86_64", {{"url", "https://h/w.exe"}, {"signature", "c2ln"}}},
                      {"linux-x86_64", {{"url", "https://h/l.run"}, {"signature", "c2lnMg=="}}}}}};
  // In the platforms form, the entry is chosen by the target passed in, and top-level fields such
  // as notes are carried into the offer.
  auto offer = read_manifest(platforms, "linux-x86_64", current);
  // Both levels must hold: the manifest was read and it offers an update.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.2.0");
  EXPECT_EQ((*offer)->url, "https://h/l.run");
  EXPECT_EQ((*offer)->signature, "c2lnMg==");
  EXPECT_EQ((*offer)->notes, "fixes");
  auto win = read_manifest(platforms, "windows-x86_64", current);
  EXPECT_EQ((*win)->url, "https://h/w.exe");

  // The only entry is linux-x86_64-appimage, yet a request for linux-x86_64 takes it, so a key
  // made of the target plus a suffix is accepted.
  json kind = {
      {"version", "1.0.0"},
      {"platforms", {{"linux-x86_64-appimage", {{"url", "https://h/a"}, {"signature", "s"}}}}}};
  EXPECT_EQ((*read_manifest(kind, "linux-x86_64", current))->url, "https://h/a");

  // The top-level form is accepted, and here a leading `v` before the version is tolerated,
  // although SemVer::parse refuses `v1.0.0` on its own.
  json top = {{"version", "v0.1.1"}, {"url", "https://h/t"}, {"signature", "s"}};
  EXPECT_EQ((*read_manifest(top, "linux-x86_64", current))->url, "https://h/t");

  // Each of these reads successfully but offers nothing. The cases are an equal version, an older
  // one, a prerelease of the current version (0.1.0-rc.1 < 0.1.0), and one that differs only in
  // build metadata (0.1.0+other == 0.1.0).
  for (const char* same_or_older : {"0.1.0", "0.0.1", "0.1.0-rc.1", "0.1.0+other"}) {
    json m = {{"version", same_or_older}, {"url", "https://h/t"}, {"signature", "s"}};
    auto r = read_manifest(m, "linux-x86_64", current);
    ASSERT_TRUE(r) << same_or_older;
    EXPECT_FALSE(*r) << same_or_older;
  }
  // Errors: no entry for the target, a missing signature, a version that does not parse, a missing
  // version, and a document that is not an object.
  for (const json& bad :
       {json{{"version", "0.2.0"},
             {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}},
        json{{"version", "0.2.0"}, {"url", "https://h/t"}},
        json{{"version", "two"}, {"url", "https://h/t"}, {"signature", "s"}},
        json{{"url", "https://h/t"}, {"signature", "s"}}, json::array()})
    EXPECT_FALSE(read_manifest(bad, "linux-x86_64", current)) << bad.dump();
}

// Encodes with padding. sodium_base64_ENCODED_LEN counts the terminating NUL that
// sodium_bin2base64 writes, so the buffer is sized for it and then shortened by one.
std::string b64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Output is discarded. Because ASSERT_ in a void helper returns only from the helper, a failed
// command records a fatal failure but the calling code carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Two key pairs and signed files, made with minisign for this test only.
struct Keys {
  TempDir dir;
  std::string pub, other_pub;
  // `-G` makes a key pair and `-W` leaves the secret key without a password, so signing later
  // needs no input.
  Keys() {
    run("minisign -G -W -p '" + (dir / "a.pub").string() + "' -s '" + (dir / "a.key").string() +
        "'");
    run("minisign -G -W -p '" + (dir / "b.pub").string() + "' -s '" + (dir / "b.key").string() +
        "'");
    // The whole public key file is base64-encoded, comment line included, and that is the form
    // verify_minisign and the updater take as a key.
    pub = b64(read_text(dir / "a.pub"));
    other_pub = b64(read_text(dir / "b.pub"));
  }
  // Signs `file` with key a (or b); `legacy` makes the plain "Ed" form.
  std::string sign(const fs::path& file, bool legacy, const char* key = "a") {
    // `-l` selects the legacy signature, and `-t` sets the trusted comment, which the signature
    // also covers.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
        (dir / (std::string(key) + ".key")).string() + "' -m '" + file.string() +
        "' -t 'tessera test release'");
    // minisign writes the signature next to the file with a `.minisig` suffix. The full file text
    // is returned, and callers base64-encode it.
    return read_text(file.string() + ".minisig");
  }
};

// The span does not own the bytes, so `s` must outlive every use of the result.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Signature, PlainAndPrehashedVerifyAndTamperingIsRefused) {
  Keys keys;
  const fs::path file = keys.dir / "installer.run";
  // About 10 KB of content, so that a changed byte at index 100 lies well inside the data.
  const std::string data = "#!/bin/sh\necho installed\n" + std::string(10000, 'x');
  write_text(file, data);
  // Both signature algorithms are checked: the legacy one over the data itself, and the default
  // one over a hash of it.
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    const std::string sig = keys.sign(file, legacy);
    EXPECT_TRUE(verify_minisign(bytes(data), b64(sig), keys.pub));

    std::string changed = data;
    // Flipping one bit of one byte is enough to make verification fail.
    changed[100] ^= 1;
    EXPECT_FALSE(verify_minisign(bytes(changed), b64(sig), keys.pub));
    // Appending a byte must also fail, so the signature covers the exact length of the data.
    EXPECT_FALSE(verify_minisign(bytes(data + "x"), b64(sig), keys.pub));

    // Changing the trusted comment must fail. Seven characters are replaced with seven, so only
    // the content of the comment differs and not the layout of the signature file.
    std::string comment = sig;
    size_t at = comment.find("tessera test release");
    ASSERT_NE(at, std::string::npos);
    comment.replace(at, 7, "TESSERA");
    EXPECT_FALSE(verify_minisign(bytes(data), b64(comment), keys.pub));

    // A correct signature checked against the wrong public key is refused.
    EXPECT_FALSE(verify_minisign(bytes(data), b64(sig), keys.other_pub));
  }
  // Signed by the other key, checked against ours.
  const std::string foreign = keys.sign(file, false, "b");
  EXPECT_FALSE(verify_minisign(bytes(data), b64(foreign), keys.pub));
  // The same signature passes against its own key, so the refusal above comes from the key and not
  // from the signature.
  EXPECT_TRUE(verify_minisign(bytes(data), b64(foreign), keys.other_pub));

  const std::string good = keys.sign(file, false);
  // Malformed signatures: text that is not base64, a header with no body, a file cut in half, an
  // empty string, and a body whose lines are too short to be a signature.
  for (const std::string& bad_sig : {std::string("not base64 !"), b64("untrusted comment: x\n"),
                                     b64(good.substr(0, good.size() / 2)), std::string(""),
                                     b64("untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n")})
    EXPECT_FALSE(verify_minisign(bytes(data), bad_sig, keys.pub)) << bad_sig;
  // Malformed keys: text that is not base64, a key line too short to hold a key, and an empty
  // string.
  for (const std::string& bad_key :
       {std::string("%%%"), b64("untrusted comment: k\nRWQ=\n"), std::string("")})
    EXPECT_FALSE(verify_minisign(bytes(data), b64(good), bad_key)) << bad_key;
}

// A plain http URL is refused before any connection is made; the port in it does not matter.
TEST(Https, PlainHttpIsRefused) {
  auto r = https_get("http://127.0.0.1:9/tessera/latest.json", {});
  ASSERT_FALSE(r);
  // The Updater takes its settings (endpoints, public key), the current version and the target. An
  // http-only endpoint makes check fail rather than report no update.
  Updater u({{"http://127.0.0.1:9/tessera/latest.json"}, "key"}, v("0.1.0"), "linux-x86_64");
  EXPECT_FALSE(u.check());
}

// Downloads go into fresh folders under TMPDIR; a test looks at its own (made after the
// test's other temporary folders, which would land in it as well).
struct ScopedTmpdir {
  TempDir dir;
  std::string old;
  bool had;
  // The TempDir member is made before TMPDIR is changed, so it lies under the previous temporary
  // folder.
  ScopedTmpdir() {
    const char* t = std::getenv("TMPDIR");
    // `had` separates an unset TMPDIR from an empty one, so the destructor can restore the exact
    // earlier state.
    had = t != nullptr;
    if (t) old = t;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had)
      ::setenv("TMPDIR", old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Lists every entry below the folder, relative to it, so an empty result means nothing at all
  // was left.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      names.push_back(fs::relative(e.path(), dir.path()).string());
    return names;
  }
};

// A HTTPS server on 127.0.0.1 that serves a folder; "/status/204" and "/status/500" answer
// with that status. Its certificate is made for the test.
struct Server {
  TempDir dir;
  // These initializers use `dir`, which is declared first and therefore already exists when they
  // run.
  fs::path root = dir / "www";
  fs::path cert = dir / "cert.pem";
  std::optional<shell_test::Process> process;
  std::string base;

  Server() {
    fs::create_directories(root);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir / "key.pem").string() + "' -out '" + cert.string() + "'");
    // The script binds port 0 so the system picks a free port, then prints that port as its first
    // line. It takes the served folder, the certificate and the key as arguments.
    write_text(dir / "server.py", R"PY(
import http.server, ssl, sys, os, time
os.chdir(sys.argv[1])
class Handler(http.server.SimpleHTTPRequestHandler):
    def stream(self, n):
        try:
            for i in range(0, n, 65536):
                self.wfile.write(b'x' * min(65536, n - i))
        except OSError:
            pass
    def do_GET(self):
        parts = self.path.split('/')
        if self.path.startswith('/status/'):
            self.send_response(int(parts[2]))
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/hang':  # takes the request and never answers
            time.sleep(3600)
            return
        if self.path.startswith('/stall/'):  # announces 2n bytes, sends n, then nothing
            n = int(parts[2])
            self.send_response(200)
            self.send_header('Content-Length', str(2 * n))
            self.end_headers()
            self.wfile.write(b'x' * n)
            self.wfile.flush()
            time.sleep(3600)
            return
        if self.path.startswith('/trickle/'):  # announces n bytes, sends 512 every 1/4 s
            n = int(parts[2])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            try:
                for _ in range(0, n, 512):
                    self.wfile.write(b't' * 512)
                    self.wfile.flush()
                    time.sleep(0.25)
            except OSError:
                pass
            return
        if self.path.startswith('/gated/'):  # 100 of n bytes, the rest once ../gate exists
            n = int(parts[2])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            self.wfile.write(b'g' * 100)
            self.wfile.flush()
            for _ in range(2000):
                if os.path.exists('../gate'):
                    break
                time.sleep(0.01)
            self.stream(n - 100)
            return
        if self.path.startswith('/announced/'):  # n bytes with their length
            n = int(parts[2])
            self.send_response(200)
            self.send_header('Content-Length', str(n))
            self.end_headers()
            self.stream(n)
            return
        if self.path.startswith('/unannounced/'):  # n bytes, the end told by closing
            n = int(parts[2])
            self.send_response(200)
            self.end_headers()
            self.stream(n)
            return
        return super().do_GET()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY");
    // The server gets a minimal PATH, and its error output goes to server.err for the message
    // below.
    process.emplace(
        std::vector<std::string>{"/usr/bin/python3", (dir / "server.py").string(), root.string(),
                                 cert.string(), (dir / "key.pem").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir / "server.err");
    // The first line the server prints is its port; if none arrives within 15 s, the constructor
    // throws.
    auto port = process->read_line(shell_test::Clock::now() + std::chrono::seconds(15));
    if (!port)
      throw std::runtime_error("the test server did not start: " + read_text(dir / "server.err"));
    base = "https://127.0.0.1:" + *port;
  }
  // These options trust only the test certificate. The 20 s request timeout leaves room for a slow
  // start.
  HttpOptions trust() const {
    HttpOptions h;
    h.ca_file = cert.string();
    h.request_timeout_ms = 20000;
    return h;
  }
};

TEST(Https, CertificatesAreChecked) {
  Server server;
  write_text(server.root / "x.txt", "hello");
  auto trusted = https_get(server.base + "/x.txt", server.trust());
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  // Empty options fall back to the system trust store, which does not hold the certificate made
  // here.
  EXPECT_FALSE(https_get(server.base + "/x.txt", {}));  // not trusted by the system
}

TEST(Updater, CheckDownloadVerifyAndInstall) {
  Keys keys;
  Server server;
  ScopedTmpdir tmp;
  // The installer waits for a gate, then leaves a marker in a folder the test names.
  const fs::path marker = server.dir / "installed.marker", gate = server.dir / "gate";
  // The installer waits up to 400 × 0.05 s = 20 s for the gate, then writes its own path ($0) to
  // the marker. About 300 KB of padding in a comment line makes the file large enough for several
  // progress events.
  const std::string installer = "#!/bin/sh\nfor i in $(seq 400); do [ -e '" + gate.string() +
                                "' ] && break; sleep 0.05; done\necho \"$0\" > '" +
                                marker.string() + "'\n# " + std::string(300000, 'p') + "\n";
  write_text(server.root / "tessera/tessera-0.2.0.run", installer);
  const std::string sig = keys.sign(server.root / "tessera/tessera-0.2.0.run", false);
  // The tampered file is the signed installer with one more line, so the signature of the original
  // cannot match it.
  write_text(server.root / "tessera/tampered.run", installer + "evil\n");
  json manifest = {
      {"version", "0.2.0"},
      {"notes", "new"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.base + "/tessera/tessera-0.2.0.run"}, {"signature", b64(sig)}}}}}};
  write_text(server.root / "tessera/latest.json", manifest.dump());

  // The first endpoint fails (500), so the second decides.
  Updater updater({{server.base + "/status/500", server.base + "/tessera/latest.json"}, keys.pub},
                  v("0.1.0"), "linux-x86_64", server.trust());
  // check returns an error, or an optional offer.
  auto offer = updater.check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.2.0");

  std::vector<json> events;
  // download reports Started, Progress and Finished events as JSON through the callback.
  auto downloaded = updater.download(**offer, [&](const json& m) { events.push_back(m); });
  ASSERT_TRUE(downloaded) << downloaded.error();
  // Verified, in a private folder, not yet executable.
  EXPECT_EQ(read_text(downloaded->path()), installer);
  EXPECT_EQ(fs::path(downloaded->path()).filename(), "tessera-0.2.0.run");
  // The parent folder is readable, writable and searchable only by its owner.
  EXPECT_EQ(fs::status(fs::path(downloaded->path()).parent_path()).permissions(),
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(downloaded->path()).permissions() & fs::perms::owner_exec, fs::perms::none);
  // At least a Started event, one Progress event and a Finished event.
  ASSERT_GE(events.size(), 3u);
  // Started carries the length the server announced, here the full size of the installer.
  EXPECT_EQ(events.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", installer.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  size_t sum = 0;
  // Every event between the first and the last is Progress, and their chunk lengths add up to the
  // whole file.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(sum, installer.size());

  // start_installer takes over the DownloadedFile and returns the path it runs.
  auto started = updater.start_installer(std::move(*downloaded));
  ASSERT_TRUE(started) << started.error();
  // While the installer runs, its folder is in use: a start of the program leaves it alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  remove_stale_downloads(tmp.dir.path());
  EXPECT_TRUE(fs::exists(*started));
  // Opening the gate lets the installer finish; the loop below waits up to 200 × 20 ms = 4 s for
  // the marker.
  write_text(gate, "");
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marker));
  // The marker holds $0, so the installer ran from exactly the path start_installer returned.
  EXPECT_EQ(read_text(marker), *started + "\n");
  // The executable bit is set only at start, not when the file is downloaded.
  EXPECT_EQ(fs::status(*started).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Once it has ended, the next start removes it.
  for (int i = 0; i < 200 && !tmp.left().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    remove_stale_downloads(tmp.dir.path());
  }
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});

  // A tampered download and an unsigned one are refused; nothing is started.
  fs::remove(marker);
  // The offers are copied so that only one field differs from the verified one.
  UpdateOffer tampered = **offer;
  tampered.url = server.base + "/tessera/tampered.run";
  EXPECT_FALSE(updater.download(tampered, {}));
  UpdateOffer unsigned_offer = **offer;
  unsigned_offer.signature = b64("untrusted comment: none\n");
  EXPECT_FALSE(updater.download(unsigned_offer, {}));
  // An Updater trusting only the other key refuses the same valid download.
  Updater other_key({{server.base + "/tessera/latest.json"}, keys.other_pub}, v("0.1.0"),
                    "linux-x86_64", server.trust());
  EXPECT_FALSE(other_key.download(**offer, {}));
  // The pause would give a wrongly started installer time to write the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Updater, NoContentAndCurrentVersionOfferNothing) {
  Server server;
  write_text(server.root / "same.json",
             json{{"version", "0.1.0"}, {"url", server.base + "/x"}, {"signature", "s"}}.dump());
  write_text(server.root / "bad.json", "{not json");
  auto check = [&](std::vector<std::string> endpoints) {
    return Updater({std::move(endpoints), "key"}, v("0.1.0"), "linux-x86_64", server.trust())
        .check();
  };
  // A 204 answer and an equal version both give success without an offer.
  auto none = check({server.base + "/status/204", server.base + "/same.json"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto same = check({server.base + "/same.json"});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // When every endpoint fails, the check fails; a 404 is not read as "no update".
  EXPECT_FALSE(check({server.base + "/status/404", server.base + "/status/500"}));
  EXPECT_FALSE(check({server.base + "/bad.json"}));
  // With no endpoints at all, the check fails rather than reporting no update.
  EXPECT_FALSE(check({}));
}

// ProgressThrottle collects bytes and releases them when they reach 1 % of the total, rounded up,
// or when 50 ms have passed since the last report. flush releases the rest, and a second flush
// gives 0.
TEST(Progress, ReportsAtMostEveryPercentOrInterval) {
  using namespace std::chrono_literals;
  // A fixed start time and explicit times in each step make the test independent of the real
  // clock.
  const ProgressThrottle::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    uint64_t bytes;
    uint64_t reported;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<Step> steps;
    uint64_t left;
  };
  // Worked numbers. For 100000 bytes, 1 % is 1000: 400 + 400 + 199 stay held, and the next 1
  // releases 1000. In the interval case, 10 + 10 + 10 are released at 50 ms, measured from
  // construction. The next 25 are released at 100 ms, 50 ms after that report. With a length of 0,
  // the 10 bytes wait for the interval instead of counting as 1 %.
  const std::vector<Case> cases = {
      {"2000 bytes in 500s: every piece is a quarter",
       2000,
       {{0ms, 500, 500}, {0ms, 500, 500}, {1ms, 500, 500}, {1ms, 500, 500}},
       0},
      {"pieces below 1 % gather until they reach it",
       100000,
       {{0ms, 400, 0}, {1ms, 400, 0}, {2ms, 199, 0}, {3ms, 1, 1000}, {4ms, 999, 0}},
       999},
      {"1 % of a length that 100 does not divide is rounded up",
       150,
       {{0ms, 1, 0}, {0ms, 1, 2}},
       0},
      {"or once the interval has passed",
       1000000,
       {{10ms, 10, 0}, {49ms, 10, 0}, {50ms, 10, 30}, {60ms, 10, 0}, {99ms, 10, 0}, {100ms, 5, 25}},
       0},
      {"no length: by the interval alone",
       std::nullopt,
       {{0ms, 100000, 0}, {20ms, 100000, 0}, {50ms, 1, 200001}, {70ms, 7, 0}},
       7},
      {"a length of 0 counts as none", 0, {{0ms, 10, 0}, {60ms, 0, 10}, {70ms, 0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The throttle takes the total, if any, and the time from which the first interval is counted.
    ProgressThrottle t(c.total, t0);
    for (const Step& step : c.steps) EXPECT_EQ(t.add(step.bytes, t0 + step.at), step.reported);
    EXPECT_EQ(t.flush(), c.left);
    EXPECT_EQ(t.flush(), 0u);
  }
}

// Runs `fn` on a thread of its own and gives its result, or none when it has not ended after
// `limit` (then the thread is left behind): a guard against a hang, not a measure of speed.
template <class Fn>
auto within(std::chrono::seconds limit, Fn fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  // The promise is shared with the thread, so the thread can still set it after `within` has given
  // up and returned.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  // The thread is detached. Anything `fn` captures must therefore outlive the test, which is why
  // callers pass shared_ptr copies rather than references.
  std::thread([done, fn = std::move(fn)]() mutable { done->set_value(fn()); }).detach();
  // A timeout returns no result and leaves the thread running.
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(Updater, DownloadsAreBoundedAndNothingIsLeftWhenOneFails) {
  Keys keys;
  // The server is held by a shared_ptr so that a download left behind by `within` keeps it alive.
  auto server = std::make_shared<Server>();
  ScopedTmpdir tmp;
  write_text(server->root / "small.run", std::string(50000, 's'));
  const std::string small_sig = b64(keys.sign(server->root / "small.run", false));
  write_text(server->root / "big.run", std::string(300000, 'x'));
  const std::string big_sig = b64(keys.sign(server->root / "big.run", false));
  HttpOptions http = server->trust();
  // These limits apply: at most 100000 bytes, a stall bound of one second and a connect timeout of
  // two seconds.
  http.max_download_bytes = 100000;
  http.stall_seconds = 1;
  http.connect_timeout_ms = 2000;

  struct Case {
    std::string path, signature, error;
    bool started;  // whether the page was told that the download started
  };
  // A length announced above the limit is refused before Started. Without a length, the download
  // starts and is cut once it passes the limit. Status errors and a malformed signature end before
  // Started, while a signature mismatch is found only after the file has arrived. A body that
  // stops halfway and a request never answered both end at the stall bound.
  const std::vector<Case> cases = {
      {"/big.run", big_sig, "the download is larger than the limit of 100000 bytes", false},
      {"/announced/3221225472", big_sig, "the download is larger than the limit of 100000 bytes",
       false},
      {"/unannounced/300000", big_sig, "the download is larger than the limit of 100000 bytes",
       true},
      {"/status/404", small_sig, "the download answered with status 404", false},
      {"/missing.run", small_sig, "the download answered with status 404", false},
      {"/announced/50000", small_sig, "the signature does not match the downloaded file", true},
      {"/small.run", big_sig, "the signature does not match the downloaded file", true},
      {"/small.run", b64("untrusted comment: x\n"), "the signature is malformed", false},
      {"/stall/1000", small_sig, "Operation too slow", true},
      {"/hang", small_sig, "Operation too slow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No manifest is read here; the offer is built directly, with the two middle fields left
    // empty.
    UpdateOffer offer{"0.2.0", "", "", server->base + c.path, c.signature};
    // No endpoints are needed, because download uses only the offer and the key.
    auto updater =
        std::make_shared<Updater>(UpdaterSettings{{}, keys.pub}, v("0.1.0"), "linux-x86_64", http);
    auto events = std::make_shared<std::vector<json>>();
    auto r = within(std::chrono::seconds(30), [updater, offer, events] {
      return updater->download(offer, [events](const json& m) { events->push_back(m); });
    });
    ASSERT_TRUE(r) << "the download did not end";
    ASSERT_FALSE(*r);
    // Only the start of the message is compared, so further detail after it is allowed.
    EXPECT_EQ(r->error().rfind(c.error, 0), 0u) << r->error();
    EXPECT_EQ(!events->empty() && events->front()["event"] == "Started", c.started)
        << json(*events).dump();
    // Every failure must remove its folder, its lock and any partial file from TMPDIR.
    EXPECT_EQ(tmp.left(), std::vector<std::string>{});
  }
  // Within the bounds, the same download verifies and stays.
  auto ok = Updater(UpdaterSettings{{}, keys.pub}, v("0.1.0"), "linux-x86_64", http)
                .download({"0.2.0", "", "", server->base + "/small.run", small_sig}, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(tmp.left().size(), 3u);  // the folder, its lock and the file
}

TEST(Updater, ADownloadThatTricklesInEndsAtTheLimitOfTheWholeDownload) {
  Keys keys;
  auto server = std::make_shared<Server>();
  ScopedTmpdir tmp;
  write_text(server->root / "small.run", "s");
  const std::string sig = b64(keys.sign(server->root / "small.run", false));
  HttpOptions http = server->trust();
  // This bounds the whole download at 2 s, separately from the stall bound.
  http.download_timeout_ms = 2000;
  auto updater =
      std::make_shared<Updater>(UpdaterSettings{{}, keys.pub}, v("0.1.0"), "linux-x86_64", http);
  // 2 KiB/s, above the stall rate: 90000 bytes would take 45 s.
  const UpdateOffer offer{"0.2.0", "", "", server->base + "/trickle/90000", sig};
  auto events = std::make_shared<std::vector<json>>();
  auto r = within(std::chrono::seconds(20), [updater, offer, events] {
    return updater->download(offer, [events](const json& m) { events->push_back(m); });
  });
  ASSERT_TRUE(r) << "the download did not end";
  ASSERT_FALSE(*r);
  // 512 bytes every 0.25 s is 2048 B/s, so only the 2 s total bound can end the download, and the
  // message names exactly that.
  EXPECT_EQ(r->error(), "the download did not finish within 2 seconds");
  // Started and at least one Progress event show the download was under way before it was cut.
  ASSERT_GE(events->size(), 2u);  // it was under way
  EXPECT_EQ(events->front()["event"], "Started");
  EXPECT_EQ(tmp.left(), std::vector<std::string>{});
}

// The folders of earlier runs go at the next start; anything else under the same parent stays,
// also what only looks like a download folder, and the folders of instances that still run.
TEST(Updater, AStartRemovesOnlyTheDownloadsOfRunsThatEnded) {
  ScopedTmpdir tmp;
  const fs::path d = tmp.dir.path();
  // Each folder holds a partial download and, when asked for, an empty .lock file.
  auto folder = [&](const std::string& name, bool lock) {
    write_text(d / name / "tessera-0.2.0.run", "partial");
    if (lock) write_text(d / name / ".lock", "");
  };
  folder("tessera-update-Ab12Cd", true);  // a run that ended: removed
  folder("tessera-update-zz9Y00", true);  // removed
  // Another instance that runs: its lock is held.
  folder("tessera-update-Run001", true);
  // Holding an exclusive flock on the .lock file is what marks the folder as belonging to a run
  // that is still alive.
  const int held = ::open((d / "tessera-update-Run001/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // This process's own download in progress.
  auto made = DownloadedFile::create("tessera-0.2.0.run");
  ASSERT_TRUE(made) << made.error();
  std::optional<DownloadedFile> live(std::move(*made));
  const std::string live_name = fs::path(live->path()).parent_path().filename().string();
  // Not ours, or not only ours.
  folder("tessera-update-NoLck1", false);
  folder("tessera-update-Sub001", true);
  write_text(d / "tessera-update-Sub001/inner/keep.txt", "k");
  folder("tessera-update-Ab12C", true);
  folder("tessera-update-Ab12Cd7", true);
  folder("tessera-update-Ab_2Cd", true);
  folder("other-update-Ab12Cd", true);
  folder("elsewhere", true);
  fs::create_directory_symlink(d / "elsewhere", d / "tessera-update-Link01");
  write_text(d / "tessera-update-File01", "a file");

  // Only the two folders of ended runs with the expected name and content are removed.
  remove_stale_downloads(d.string());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"elsewhere",
                                       "other-update-Ab12Cd",
                                       "tessera-update-Ab12C",
                                       "tessera-update-Ab12Cd7",
                                       "tessera-update-Ab_2Cd",
                                       "tessera-update-File01",
                                       "tessera-update-Link01",
                                       "tessera-update-NoLck1",
                                       "tessera-update-Run001",
                                       "tessera-update-Sub001",
                                       live_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // Kept folders keep their contents: nothing in them is removed partway.
  for (const char* kept : {"elsewhere", "tessera-update-Run001", "tessera-update-Sub001"}) {
    EXPECT_TRUE(fs::exists(d / kept / "tessera-0.2.0.run")) << kept;
    EXPECT_TRUE(fs::exists(d / kept / ".lock")) << kept;
  }
  EXPECT_TRUE(fs::exists(live->path()));
  // Once the other instance has ended, its folder goes too; ours goes with the download.
  ::close(held);
  live.reset();
  remove_stale_downloads(d.string());
  EXPECT_FALSE(fs::exists(d / "tessera-update-Run001"));
  EXPECT_FALSE(fs::exists(d / live_name));
}

TEST(Updater, WhatArrivedBeforeAPauseIsReported) {
  Keys keys;
  Server server;
  ScopedTmpdir tmp;
  // The signature is made for server.py, so the download ends in a mismatch; the test looks only
  // at the events.
  const std::string sig = b64(keys.sign(server.root / "../server.py", false));
  Updater updater(UpdaterSettings{{}, keys.pub}, v("0.1.0"), "linux-x86_64", server.trust());
  std::vector<json> events;
  // The server sends 100 bytes and waits for the gate, which the callback opens after the first
  // Progress event. Since 100 bytes are far below 1 % of 1000000, that report must come from the
  // interval while no data arrives.
  auto r =
      updater.download({"0.2.0", "", "", server.base + "/gated/1000000", sig}, [&](const json& m) {
        events.push_back(m);
        // The rest comes only once the first piece has been reported.
        if (m["event"] == "Progress" && events.size() == 2) write_text(server.dir / "gate", "");
      });
  ASSERT_FALSE(r);  // signed for another file
  ASSERT_GE(events.size(), 3u);
  // The first Progress event is exactly the 100 bytes that came before the pause.
  EXPECT_EQ(events[1], (json{{"event", "Progress"}, {"data", {{"chunkLength", 100}}}}));
}

TEST(Updater, ACheckThatGetsNoAnswerEnds) {
  auto server = std::make_shared<Server>();
  write_text(server->root / "latest.json",
             json{{"version", "0.2.0"}, {"url", server->base + "/x"}, {"signature", "s"}}.dump());
  HttpOptions http = server->trust();
  http.request_timeout_ms = 500;
  // The lambda captures `http` by reference, so the bound changed below applies to later calls.
  auto check = [&](std::vector<std::string> endpoints) {
    auto updater = std::make_shared<Updater>(UpdaterSettings{std::move(endpoints), "key"},
                                             v("0.1.0"), "linux-x86_64", http);
    return within(std::chrono::seconds(30), [updater] { return updater->check(); });
  };
  // A request that is never answered ends after 500 ms with a timeout error.
  auto silent = check({server->base + "/hang"});
  ASSERT_TRUE(silent) << "the check did not end";
  ASSERT_FALSE(*silent);
  EXPECT_NE(silent->error().find("timed out"), std::string::npos) << silent->error();
  // A silent first endpoint leaves the turn to the second.
  auto second = check({server->base + "/hang", server->base + "/latest.json"});
  ASSERT_TRUE(second) << "the check did not end";
  ASSERT_TRUE(*second) << second->error();
  ASSERT_TRUE(**second);
  EXPECT_EQ((**second)->version, "0.2.0");
  // A manifest larger than its bound is refused.
  http.max_manifest_bytes = 1000;
  // A manifest announced at 5000 bytes exceeds the 1000-byte bound, and the check fails.
  auto large = check({server->base + "/announced/5000"});
  ASSERT_TRUE(large);
  EXPECT_FALSE(*large);
}

TEST(Updater, ProgressOfALargeDownloadArrivesAtABoundedRate) {
  Keys keys;
  Server server;
  ScopedTmpdir tmp;
  // 16 MiB gives many more chunks than the throttle may report.
  const size_t size = 16 << 20;
  write_text(server.root / "large.run", std::string(size, 'L'));
  const std::string sig = b64(keys.sign(server.root / "large.run", false));
  Updater updater(UpdaterSettings{{}, keys.pub}, v("0.1.0"), "linux-x86_64", server.trust());
  std::vector<json> events;
  const auto begin = std::chrono::steady_clock::now();
  auto file = updater.download({"0.2.0", "", "", server.base + "/large.run", sig},
                               [&](const json& m) { events.push_back(m); });
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(file) << file.error();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, size);
  // At most one report per 1 % and one per 50 ms gone by, plus the last piece.
  const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / 50;
  // The Started and Finished events are excluded from the count.
  EXPECT_LE(events.size() - 2, 100u + static_cast<size_t>(intervals.count()) + 2u);
}

}  // namespace

namespace {

// The updater as a page reaches it, in the real shell: check, download with progress
// messages, then the hand-over to the verified installer, which ends the program with 0.
TEST(UpdaterPlugin, PageChecksDownloadsAndHandsOverToTheInstaller) {
  shell_test::WebViewSlot slot;
  Keys keys;
  Server server;
  const fs::path marker = server.dir / "installed.marker";
  const std::string installer =
      "#!/bin/sh\necho ok > '" + marker.string() + "'\n# " + std::string(200000, 'p') + "\n";
  write_text(server.root / "tessera/tessera-0.2.0.run", installer);
  // The page flow is checked with the legacy signature form.
  const std::string sig = keys.sign(server.root / "tessera/tessera-0.2.0.run", true);
  write_text(server.root / "tessera/latest.json",
             json{{"version", "0.2.0"},
                  {"url", server.base + "/tessera/tessera-0.2.0.run"},
                  {"signature", b64(sig)}}
                 .dump());

  TempDir home;
  shell_test::Xvfb x(home.path());
  // The shell is started with the endpoint, the test certificate and the public key as
  // command-line options.
  shell_test::Host host(home.path(), x.display(),
                        {"--updater-endpoint", server.base + "/tessera/latest.json", "--updater-ca",
                         server.cert.string(), "--updater-pubkey", keys.pub});
  host.wait_loaded("main");
  // The page's check returns the offer with the running version and an id (`rid`) that download
  // and install refer to.
  json update = host.eval("return await __TESSERA__.invoke('plugin:updater|check', {})");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_EQ(update["version"], "0.2.0");
  EXPECT_EQ(update["currentVersion"], "0.1.0");
  // After download resolves, 200 ms more let the last channel messages arrive before the events
  // are returned.
  json events = host.eval(
      "const events = []; const ch = __TESSERA__.channel(m => events.push(m));"
      "await __TESSERA__.invoke('plugin:updater|download', {rid: " +
      update["rid"].dump() +
      ", onEvent: ch});"
      "await new Promise(r => setTimeout(r, 200)); return events");
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", installer.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  EXPECT_FALSE(fs::exists(marker));  // nothing runs before the install is asked for
  // The install call is not awaited, because it ends the program; the script returns at once.
  host.request({{"op", "eval"},
                {"window", "main"},
                {"script", "__TESSERA__.invoke('plugin:updater|install', {rid: " +
                               update["rid"].dump() + "}); return null"}});
  // A hand-over ends the program with 0.
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), 0);
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace

namespace {

// Lists only direct entries of `parent` whose names begin with tessera-update-.
std::vector<std::string> download_folders(const fs::path& parent) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename().string().rfind("tessera-update-", 0) == 0)
      names.push_back(e.path().filename().string());
  return names;
}

// What an earlier run left goes at the start; a verified download not installed and one
// still arriving when the window is closed go when the program ends.
TEST(UpdaterPlugin, NothingOfADownloadOutlivesTheProgram) {
  shell_test::WebViewSlot slot;
  Keys keys;
  Server server;
  write_text(server.root / "tessera/small.run", std::string(50000, 's'));
  const std::string sig = b64(keys.sign(server.root / "tessera/small.run", false));
  auto publish = [&](const std::string& path) {
    write_text(server.root / "tessera/latest.json",
               json{{"version", "0.2.0"}, {"url", server.base + path}, {"signature", sig}}.dump());
  };
  TempDir home;
  const fs::path tmp = home / "tmp";
  // A folder left by an earlier run, with a lock that no process holds.
  write_text(tmp / "tessera-update-Old001/tessera-0.1.9.run", "left by a run that was killed");
  write_text(tmp / "tessera-update-Old001/.lock", "");

  shell_test::Xvfb x(home.path());
  shell_test::Host host(home.path(), x.display(),
                        {"--updater-endpoint", server.base + "/tessera/latest.json", "--updater-ca",
                         server.cert.string(), "--updater-pubkey", keys.pub});
  host.wait_loaded("main");
  // The sweep at start has already removed the earlier run's folder.
  EXPECT_EQ(download_folders(tmp), std::vector<std::string>{});

  // Returns the offer id as JSON text, ready to be placed in a script.
  auto check = [&] {
    json offer = host.eval("return await __TESSERA__.invoke('plugin:updater|check', {})");
    EXPECT_TRUE(offer.is_object()) << offer.dump();
    return offer["rid"].dump();
  };
  publish("/tessera/small.run");
  // Without onEvent, download resolves to null once the file is verified.
  EXPECT_EQ(host.eval("return await __TESSERA__.invoke('plugin:updater|download', {rid: " +
                      check() + "})"),
            nullptr);
  // The verified but not installed download keeps its folder while the program runs.
  ASSERT_EQ(download_folders(tmp).size(), 1u);
  // At 2048 B/s, ten million bytes are still arriving when the window closes.
  publish("/trickle/10000000");
  // window.started resolves with the first channel message; the download itself is not awaited.
  host.eval(
      "window.started = new Promise(r => { const ch = __TESSERA__.channel(m => r(m));"
      " __TESSERA__.invoke('plugin:updater|download', {rid: " +
      check() + ", onEvent: ch}); }); return null");
  EXPECT_EQ(host.eval("return (await window.started).event"), "Started");
  ASSERT_EQ(download_folders(tmp).size(), 2u);

  // Closing the main window ends the program, and both download folders must be gone afterwards.
  host.request({{"op", "close"}, {"window", "main"}});
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(download_folders(tmp), std::vector<std::string>{});
}

}  // namespace
