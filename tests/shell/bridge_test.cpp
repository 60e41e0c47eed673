// The page messages of the call bridge, the local-file scheme's rules and the store file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"
#include "shell/bridge.h"
#include "shell/local_files.h"
#include "shell/plugins/store.h"

namespace {

using namespace tessera::shell;
using shell_test::json;
using shell_test::TempDir;
namespace fs = std::filesystem;

TEST(Bridge, MessagesNeedTheRunKey) {
  const std::string key = make_bridge_key();
  // The key is 32 characters long and a fresh one is made on each call, so two keys made one after
  // another differ.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, make_bridge_key());

  // A message is a JSON object holding the run's key and a command name; its "args" object becomes
  // a JSON payload.
  auto ok = parse_bridge_message(
      json{{"key", key}, {"cmd", "get_image_info"}, {"args", {{"path", "/a.png"}}}}.dump(), key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "get_image_info");
  EXPECT_EQ(std::get<json>(ok->payload), (json{{"path", "/a.png"}}));

  // A "bytes" field holds base64 text and becomes a RawBytes payload instead of JSON; the
  // assertion below gives the bytes it must produce.
  auto bytes =
      parse_bridge_message(json{{"key", key}, {"cmd", "x"}, {"bytes", "AAEC/w=="}}.dump(), key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<tessera::commands::RawBytes>(bytes->payload),
            (tessera::commands::RawBytes{0, 1, 2, 255}));

  // With neither "args" nor "bytes", the payload is an empty JSON object rather than null.
  auto no_args = parse_bridge_message(json{{"key", key}, {"cmd", "x"}}.dump(), key);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<json>(no_args->payload), json::object());

  // Each text here is refused: a key of the right length with its first character changed, no key,
  // a key one character short, no cmd, text that is not JSON, and a JSON array that holds the
  // right key and command.
  for (const std::string& bad :
       {json{{"key", (key[0] == '0' ? "1" : "0") + key.substr(1)}, {"cmd", "x"}}.dump(),
        json{{"cmd", "x"}}.dump(), json{{"key", key.substr(1)}, {"cmd", "x"}}.dump(),
        json{{"key", key}}.dump(), std::string("not json"), json::array({key, "x"}).dump()})
    EXPECT_FALSE(parse_bridge_message(bad, key)) << bad;
}

// Builds levels openers followed by as many closers, so nested(2) is "[[]]". With the object form
// the text has no innermost value, so it is not valid JSON, but its bracket depth still equals
// levels.
std::string nested(size_t levels, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// nesting_exceeds counts the depth of [ and { outside string literals and reports whether it ever
// goes strictly above max.
TEST(Bridge, NestingIsMeasuredOnTheRawText) {
  struct Case {
    std::string text;
    size_t max;
    bool exceeds;
  };
  // A depth equal to max passes and one more fails: "[]" has depth 1, so it exceeds 0 but not 1.
  // In "]]]][[" the four stray closers leave the depth at zero and the two openers reach 2, which
  // does not exceed 2.
  const std::vector<Case> cases = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {"[[], [], {}]", 2, false},
      {R"({"a":[{"b":1}]})", 3, false},
      {R"({"a":[{"b":1}]})", 2, true},
      {R"(["[[[[", "{{{{"])", 1, false},       // brackets in strings do not count
      {R"(["\"[[[[", "\\", [1]])", 2, false},  // nor after escaped quotes
      {R"(["\\"], [[[1]]])", 3, false},        // an escaped backslash ends before the quote
      {R"(["\\"], [[[1]]])", 2, true},
      {"]]]][[", 2, false},  // stray closers do not go below zero
      {nested(100000), 64, true},
      {nested(64, "{\"k\":", "}"), 64, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nesting_exceeds(c.text, c.max), c.exceeds) << c.text.substr(0, 40) << " " << c.max;
}

TEST(Bridge, DeepOrHugeMessagesAreRefusedBeforeTheyAreParsed) {
  const std::string key = make_bridge_key();
  // Wraps an args text in a full message with the run's key; the outer object counts as the first
  // level.
  auto message = [&](const std::string& args) {
    return R"({"key":")" + key + R"(","cmd":"plugin:event|emit","args":)" + args + "}";
  };
  // The message itself is one level: its arguments may nest 63 more.
  const std::string deepest = R"({"event":"e","payload":)" + nested(62) + "}";
  auto ok = parse_bridge_message(message(deepest), key);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::get<json>(ok->payload)["payload"].dump(), nested(62));

  // 63 arrays make 65 levels, one over the limit; each depth, however large, gets the same refusal
  // text from the depth check.
  for (size_t levels : {63u, 1000u, 100000u}) {
    auto r =
        parse_bridge_message(message(R"({"event":"e","payload":)" + nested(levels) + "}"), key);
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(r.error(), "bridge call refused: the message nests deeper than 64 levels");
  }
  // Without the key, too: nothing is parsed.
  EXPECT_FALSE(parse_bridge_message(nested(100000, "{\"a\":", "}"), key));

  // The payload string alone is kMaxMessageBytes long, so the whole message, with its key and
  // wrapping, is over the limit, which the error gives as 33554432 bytes.
  std::string big =
      message(R"({"event":"e","payload":")" + std::string(kMaxMessageBytes, 'x') + "\"}");
  auto r = parse_bridge_message(big, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge call refused: the message is larger than 33554432 bytes");
  // Cutting to kMaxMessageBytes - 10 removes the closing quote and both braces along with some of
  // the x's. Adding them back gives a valid message of kMaxMessageBytes - 7 bytes, just under the
  // limit.
  big.resize(kMaxMessageBytes - 10);
  big += "\"}}";
  EXPECT_TRUE(parse_bridge_message(big, key));
}

TEST(Bridge, AnswersAndOrigin) {
  // success_envelope takes text that is already JSON and places it under "ok" as a value, so
  // "[1,\"a\"]" reads back as an array, not a string; failure_envelope places its text under "err"
  // as a string.
  EXPECT_EQ(json::parse(success_envelope("[1,\"a\"]")), (json{{"ok", {1, "a"}}}));
  EXPECT_EQ(json::parse(failure_envelope("Command x not found")),
            (json{{"err", "Command x not found"}}));
  // Only the tessera scheme with a host of exactly localhost counts. A host that merely starts
  // with localhost, another scheme on localhost, the asset scheme, about:blank, an empty text and
  // a scheme with no host are all refused.
  EXPECT_TRUE(is_own_origin("tessera://localhost/index.html"));
  EXPECT_TRUE(is_own_origin("tessera://localhost/"));
  for (const char* other : {"tessera://localhost.evil/", "tessera://evil/", "https://localhost/",
                            "asset://localhost/%2Ftmp%2Fa.png", "about:blank", "", "tessera:"})
    EXPECT_FALSE(is_own_origin(other)) << other;
  // Both arguments are written into the script as quoted strings, so a double quote in either
  // comes out escaped and cannot end its string early.
  const std::string script = bridge_script("k\"ey", "pre\"view");
  EXPECT_NE(script.find(R"("k\"ey")"), std::string::npos);
  EXPECT_NE(script.find(R"("pre\"view")"), std::string::npos);
}

// Turns a file path into the URL path the local-file scheme is asked for. The result is one
// leading slash, then every byte that is not an ASCII letter, digit, '-', '_' or '.' as %XX in
// upper-case hex, slashes included: "/tmp/a b.png" becomes "/%2Ftmp%2Fa%20b.png", and each UTF-8
// byte of "ü" is encoded on its own.
std::string encode(const std::string& path) {
  std::string out = "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // "%%%02X" writes a percent sign and two hex digits, so buf holds those three characters and
      // the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The first bytes of files of a few kinds, enough for the scheme to tell them apart.
const std::string kPngHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpegHead("\xff\xd8\xff\xe0\0\x10JFIF", 10);
const std::string kWebpHead("RIFF\x10\0\0\0WEBPVP8 ", 16);
const std::string kAvifHead(
    "\0\0\0\x1c"
    "ftypavif",
    12);

TEST(LocalFiles, ServesRegularImageFilesByContentOnly) {
  TempDir dir;
  const auto d = dir.path();
  shell_test::write_text(d / "a.png", kPngHead + "rest");
  shell_test::write_text(d / "B.JPEG", kJpegHead);
  shell_test::write_text(d / "dir with space/ü #1%.webp", kWebpHead);
  shell_test::write_text(d / "blob", kPngHead);            // an image without a name for it
  shell_test::write_text(d / "photo.png.txt", kJpegHead);  // named as text, a JPEG inside
  shell_test::write_text(d / "notes.txt", "text");
  shell_test::write_text(d / "secret", "secret");
  shell_test::write_text(d / "fake.png", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  shell_test::write_text(d / "empty.png", "");
  shell_test::write_text(d / "x.avif", kAvifHead);  // written by the library, not read
  fs::create_directories(d / "folder.png");
  fs::create_symlink(d / "notes.txt", d / "link.png");
  fs::create_symlink(d / "a.png", d / "alias.gif");
  fs::create_symlink(d / "blob", d / "to-blob");
  fs::create_hard_link(d / "notes.txt", d / "hard.png");
  // mkfifo makes a named pipe under an image name; its case below passes only if the scheme
  // refuses it without the test blocking on the open.
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);
  // Expected paths are canonical, so a request through a symlink or through ".." must report the
  // same path as the direct request.
  const std::string canonical_a = fs::canonical(d / "a.png").string();
  const std::string canonical_blob = fs::canonical(d / "blob").string();

  // A case with no file must be refused; mime defaults to image/png, so only the other kinds name
  // theirs.
  struct Case {
    std::string request;
    std::optional<std::string> file;
    std::string mime = "image/png";
  };
  const std::string host = "asset://localhost";
  const std::vector<Case> cases = {
      {host + encode((d / "a.png").string()), canonical_a},
      {host + encode((d / "a.png").string()) + "?v=3", canonical_a},
      {host + encode((d / "B.JPEG").string()), fs::canonical(d / "B.JPEG").string(), "image/jpeg"},
      {host + encode((d / "dir with space/ü #1%.webp").string()),
       fs::canonical(d / "dir with space/ü #1%.webp").string(), "image/webp"},
      {host + "/" + (d / "a.png").string().substr(1), canonical_a},  // asset://localhost/tmp/...
      {host + encode((d / "sub/../a.png").string()), std::nullopt},  // sub does not exist
      {host + encode((d / "dir with space/../a.png").string()), canonical_a},
      {host + encode(d.string() + "\\a.png"), canonical_a},      // "\" counts as a separator
      {host + encode((d / "alias.gif").string()), canonical_a},  // the type is the content's
      {host + encode((d / "blob").string()), canonical_blob},
      {host + encode((d / "to-blob").string()), canonical_blob},
      {host + encode((d / "photo.png.txt").string()), fs::canonical(d / "photo.png.txt").string(),
       "image/jpeg"},
      {host + encode((d / "notes.txt").string()), std::nullopt},
      {host + encode((d / "secret").string()), std::nullopt},
      {host + encode((d / "fake.png").string()), std::nullopt},
      {host + encode((d / "empty.png").string()), std::nullopt},
      {host + encode((d / "x.avif").string()), std::nullopt},
      {host + encode((d / "folder.png").string()), std::nullopt},
      {host + encode((d / "link.png").string()), std::nullopt},  // resolves to a text file
      {host + encode((d / "hard.png").string()), std::nullopt},  // the same text file
      {host + encode((d / "pipe.png").string()), std::nullopt},  // and without waiting for it
      {host + encode((d / "missing.png").string()), std::nullopt},
      {host + encode((d / "dir with space/../notes.txt").string()), std::nullopt},
      {host + encode("/dev/zero"), std::nullopt},
      {host + "/", std::nullopt},
      {host, std::nullopt},
      {"", std::nullopt},
      // Only the host localhost.
      {"asset://evil" + encode((d / "a.png").string()), std::nullopt},
      {"asset://" + encode((d / "a.png").string()), std::nullopt},
      {"asset://LOCALHOST" + encode((d / "a.png").string()), std::nullopt},
      {"asset://localhost:80" + encode((d / "a.png").string()), std::nullopt},
      {"asset://user@localhost" + encode((d / "a.png").string()), std::nullopt},
      {"asset://localhost.evil" + encode((d / "a.png").string()), std::nullopt},
      {"tessera://localhost" + encode((d / "a.png").string()), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = open_local_image(c.request);
    if (c.file) {
      // r.error() is printed so that a case wrongly refused shows the reason it was given.
      ASSERT_TRUE(r) << c.request << ": " << r.error();
      EXPECT_EQ(r->path(), *c.file) << c.request;
      EXPECT_EQ(r->mime(), c.mime) << c.request;
      // The size is the whole file's, for example the PNG head plus "rest" for a.png, not just the
      // bytes used to tell the kind.
      EXPECT_EQ(r->size(), fs::file_size(*c.file)) << c.request;
      // The descriptor reads the file from its start.
      const int fd = r->release_fd();
      char first = 0;
      EXPECT_EQ(::read(fd, &first, 1), 1);
      EXPECT_EQ(first, shell_test::read_text(*c.file)[0]);
      ::close(fd);
    } else {
      // On an unexpected success the served path is printed.
      EXPECT_FALSE(r) << c.request << " gave " << r->path();
    }
  }
}

// get returns a pair whose second member tells whether the key is present, so a stored null can be
// told apart from a missing key.
TEST(Store, FileFormAndRoundTrip) {
  TempDir dir;
  const auto folder = dir / "dev.tessera.app";
  {
    // The first store lives in its own scope, so the file is read only after that store is gone.
    StoreService store(folder.string());
    auto rid = store.load("settings.json", false, json::object());
    ASSERT_TRUE(rid);
    // A file that does not exist yet loads as the given defaults, here an empty object, so the key
    // is absent.
    EXPECT_EQ(store.get(*rid, "darkMode")->second, false);
    ASSERT_TRUE(store.set(*rid, "darkMode", true));
    ASSERT_TRUE(store.set(*rid, "autoMode", false));
    ASSERT_TRUE(store.set(*rid, "plainTheme", nullptr));
    EXPECT_FALSE(fs::exists(folder / "settings.json"));                    // no auto-save
    EXPECT_EQ(*store.load("settings.json", false, json::object()), *rid);  // same store
    ASSERT_TRUE(store.save(*rid));
  }
  // The saved file lists its keys in sorted order with two-space indents and has no final newline.
  EXPECT_EQ(shell_test::read_text(folder / "settings.json"),
            "{\n  \"autoMode\": false,\n  \"darkMode\": true,\n  \"plainTheme\": null\n}");
  StoreService again(folder.string());
  auto rid = again.load("settings.json", false, json::object());
  ASSERT_TRUE(rid);
  auto v = again.get(*rid, "darkMode");
  EXPECT_EQ(v->first, true);
  EXPECT_TRUE(v->second);
  EXPECT_TRUE(again.get(*rid, "plainTheme")->second);  // present, null
  EXPECT_FALSE(again.get(*rid, "other")->second);
}

TEST(Store, PageCallsDefaultsAndAutoSave) {
  TempDir dir;
  StoreService store((dir / "app").string());
  // Page calls take JSON arguments: load takes path, autoSave and defaults, and get answers
  // [value, present].
  auto rid = store.call(
      "load", {{"path", "prefs.json"}, {"autoSave", true}, {"defaults", {{"darkMode", true}}}});
  ASSERT_TRUE(rid);
  EXPECT_EQ(*store.call("get", {{"rid", *rid}, {"key", "darkMode"}}), json::array({true, true}));
  EXPECT_EQ(*store.call("get", {{"rid", *rid}, {"key", "none"}}), json::array({nullptr, false}));
  // With autoSave a set writes the file at once, defaults included, into the "app" folder, which
  // the test never made itself.
  ASSERT_TRUE(store.call("set", {{"rid", *rid}, {"key", "plainTheme"}, {"value", true}}));
  EXPECT_EQ(json::parse(shell_test::read_text(dir / "app/prefs.json")),
            (json{{"darkMode", true}, {"plainTheme", true}}));
  // An id never handed out, a call without a rid and this delete are each refused.
  EXPECT_FALSE(store.call("get", {{"rid", 999}, {"key", "x"}}));
  EXPECT_FALSE(store.call("get", {{"key", "x"}}));
  EXPECT_FALSE(store.call("delete", {{"rid", *rid}, {"key", "x"}}));
}

TEST(Store, RefusesPathsOutsideItsFolderAndKeepsABrokenFile) {
  TempDir dir;
  StoreService store((dir / "app").string());
  // Parent steps, an absolute path, an empty name and parent steps written with backslashes are
  // each refused.
  for (const char* bad : {"../x.json", "/etc/x.json", "a/../../x.json", "", "a\\..\\x.json"})
    EXPECT_FALSE(store.load(bad, false, json::object())) << bad;
  // A file that is not valid JSON makes load fail, and the file keeps its text instead of being
  // replaced.
  shell_test::write_text(dir / "app/settings.json", "{broken");
  auto r = store.load("settings.json", false, json::object());
  EXPECT_FALSE(r);
  EXPECT_EQ(shell_test::read_text(dir / "app/settings.json"), "{broken");
}

// Lists a folder's entry names, sorted, with "/" after each folder. A folder that does not exist
// gives an empty list, so a test can also check that nothing was made.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, OnlyPlainFileNamesInItsFolder) {
  TempDir dir;
  const fs::path folder = dir / "app";
  StoreService store(folder.string());
  // The names tried are: a trailing slash or backslash, a subfolder, a "./" prefix, "." and "..",
  // a backslash, an embedded NUL (the length 14 keeps it inside the string) and a name 256
  // characters long.
  for (const std::string& bad :
       std::vector<std::string>{"settings.json/", "settings.json//", "sub/settings.json",
                                "./settings.json", ".", "..", "a\\b.json", "settings.json\\",
                                std::string("settings\0.json", 14), std::string(256, 'x')}) {
    auto rid = store.call("load", {{"path", bad}, {"autoSave", true}});
    EXPECT_FALSE(rid) << bad;
    // Nothing the page does afterwards with such a store makes a folder or a file.
    if (rid) {
      store.call("set", {{"rid", *rid}, {"key", "darkMode"}, {"value", true}});
      store.call("save", {{"rid", *rid}});
    }
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{}) << bad;
  }
  // A plain name works, and its save leaves exactly one regular file in the folder.
  auto rid = store.call("load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid);
  ASSERT_TRUE(store.call("set", {{"rid", *rid}, {"key", "darkMode"}, {"value", true}}));
  ASSERT_TRUE(store.call("save", {{"rid", *rid}}));
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_regular_file(folder / "settings.json"));
}

TEST(Store, AFailedSaveLeavesNothingInPlaceOfTheFile) {
  TempDir dir;
  const fs::path folder = dir / "app";
  StoreService store(folder.string());
  auto rid = store.load("settings.json", false, json::object());
  ASSERT_TRUE(rid);
  ASSERT_TRUE(store.set(*rid, "darkMode", true));
  // Something else took the file's place after the load: the save fails and leaves it alone,
  // with no temporary file beside it.
  fs::create_directories(folder / "settings.json");
  // The save fails because a folder now holds the file's name, and its error starts with a fixed
  // prefix.
  auto saved = store.save(*rid);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("failed to save store: ", 0), 0u) << saved.error();
  // Only that folder is left, still empty, and no temporary file sits beside it.
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"settings.json/"});
  EXPECT_TRUE(fs::is_empty(folder / "settings.json"));

  // The old file stays whole when the new one cannot be put in its place.
  fs::remove(folder / "settings.json");
  // A regular file in place is replaced whole: its text ends up holding only darkMode true, and no
  // other entry stays in the folder.
  shell_test::write_text(folder / "settings.json", "{\"darkMode\": false}");
  ASSERT_TRUE(store.save(*rid));
  EXPECT_EQ(shell_test::read_text(folder / "settings.json"), "{\n  \"darkMode\": true\n}");
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"settings.json"});

  // A folder path that is a file: nothing is made there.
  StoreService blocked((dir / "file").string());
  // The file takes the folder's path only after the service is built. load still gives an id, but
  // save fails and the file keeps its text.
  shell_test::write_text(dir / "file", "x");
  auto other = blocked.load("settings.json", false, json::object());
  ASSERT_TRUE(other);
  EXPECT_FALSE(blocked.save(*other));
  EXPECT_EQ(shell_test::read_text(dir / "file"), "x");
}

// A file with 100000 nested arrays is refused on load rather than turned into a store.
TEST(Store, AFileNestedTooDeeplyIsRefused) {
  TempDir dir;
  std::string deep = "{\"a\":";
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}";
  shell_test::write_text(dir / "app/settings.json", deep);
  StoreService store((dir / "app").string());
  EXPECT_FALSE(store.load("settings.json", false, json::object()));
}

}  // namespace
