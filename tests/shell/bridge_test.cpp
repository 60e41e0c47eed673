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
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, make_bridge_key());

  auto ok = parse_bridge_message(
      json{{"key", key}, {"cmd", "get_image_info"}, {"args", {{"path", "/a.png"}}}}.dump(), key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "get_image_info");
  EXPECT_EQ(std::get<json>(ok->payload), (json{{"path", "/a.png"}}));

  auto bytes =
      parse_bridge_message(json{{"key", key}, {"cmd", "x"}, {"bytes", "AAEC/w=="}}.dump(), key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<tessera::commands::RawBytes>(bytes->payload),
            (tessera::commands::RawBytes{0, 1, 2, 255}));

  auto no_args = parse_bridge_message(json{{"key", key}, {"cmd", "x"}}.dump(), key);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<json>(no_args->payload), json::object());

  for (const std::string& bad :
       {json{{"key", (key[0] == '0' ? "1" : "0") + key.substr(1)}, {"cmd", "x"}}.dump(),
        json{{"cmd", "x"}}.dump(), json{{"key", key.substr(1)}, {"cmd", "x"}}.dump(),
        json{{"key", key}}.dump(), std::string("not json"), json::array({key, "x"}).dump()})
    EXPECT_FALSE(parse_bridge_message(bad, key)) << bad;
}

TEST(Bridge, AnswersAndOrigin) {
  EXPECT_EQ(json::parse(success_envelope("[1,\"a\"]")), (json{{"ok", {1, "a"}}}));
  EXPECT_EQ(json::parse(failure_envelope("Command x not found")),
            (json{{"err", "Command x not found"}}));
  EXPECT_TRUE(is_own_origin("tessera://localhost/index.html"));
  EXPECT_TRUE(is_own_origin("tessera://localhost/"));
  for (const char* other : {"tessera://localhost.evil/", "tessera://evil/", "https://localhost/",
                            "asset://localhost/%2Ftmp%2Fa.png", "about:blank", "", "tessera:"})
    EXPECT_FALSE(is_own_origin(other)) << other;
  const std::string script = bridge_script("k\"ey", "pre\"view");
  EXPECT_NE(script.find(R"("k\"ey")"), std::string::npos);
  EXPECT_NE(script.find(R"("pre\"view")"), std::string::npos);
}

std::string encode(const std::string& path) {
  std::string out = "/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(LocalFiles, ServesRegularImageFilesOnly) {
  TempDir dir;
  const auto d = dir.path();
  shell_test::write_text(d / "a.png", "png");
  shell_test::write_text(d / "B.JPEG", "jpeg");
  shell_test::write_text(d / "dir with space/ü #1%.webp", "webp");
  shell_test::write_text(d / "notes.txt", "text");
  shell_test::write_text(d / "secret", "secret");
  fs::create_directories(d / "folder.png");
  fs::create_symlink(d / "notes.txt", d / "link.png");
  fs::create_symlink(d / "a.png", d / "alias.gif");
  const std::string canonical_a = fs::canonical(d / "a.png").string();

  struct Case {
    std::string request;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {encode((d / "a.png").string()), canonical_a},
      {encode((d / "a.png").string()) + "?v=3", canonical_a},
      {encode((d / "B.JPEG").string()), fs::canonical(d / "B.JPEG").string()},
      {encode((d / "dir with space/ü #1%.webp").string()),
       fs::canonical(d / "dir with space/ü #1%.webp").string()},
      {"/" + (d / "a.png").string().substr(1), canonical_a},  // asset://localhost/tmp/...
      {encode((d / "sub/../a.png").string()), std::nullopt},  // sub does not exist
      {encode((d / "dir with space/../a.png").string()), canonical_a},
      {encode(d.string() + "\\a.png"), canonical_a},  // "\" counts as a separator
      {encode((d / "alias.gif").string()), canonical_a},
      {encode((d / "notes.txt").string()), std::nullopt},
      {encode((d / "secret").string()), std::nullopt},
      {encode((d / "folder.png").string()), std::nullopt},
      {encode((d / "link.png").string()), std::nullopt},  // resolves to a text file
      {encode((d / "missing.png").string()), std::nullopt},
      {encode((d / "dir with space/../notes.txt").string()), std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = local_file_for_request(c.request);
    if (c.file) {
      ASSERT_TRUE(r) << c.request << ": " << r.error();
      EXPECT_EQ(*r, *c.file) << c.request;
    } else {
      EXPECT_FALSE(r) << c.request << " gave " << *r;
    }
  }
  for (const char* name :
       {"a.png", "a.PNG", "a.jpg", "a.Jpeg", "a.bmp", "a.webp", "a.gif", "a.tif", "a.TIFF"})
    EXPECT_TRUE(has_servable_image_extension(name)) << name;
  for (const char* name : {"a.svg", "a.html", "png", "a.png.txt", "a.", "/x.png/y"})
    EXPECT_FALSE(has_servable_image_extension(name)) << name;
}

TEST(Store, FileFormAndRoundTrip) {
  TempDir dir;
  const auto folder = dir / "dev.tessera.app";
  {
    StoreService store(folder.string());
    auto rid = store.load("settings.json", false, json::object());
    ASSERT_TRUE(rid);
    EXPECT_EQ(store.get(*rid, "darkMode")->second, false);
    ASSERT_TRUE(store.set(*rid, "darkMode", true));
    ASSERT_TRUE(store.set(*rid, "autoMode", false));
    ASSERT_TRUE(store.set(*rid, "plainTheme", nullptr));
    EXPECT_FALSE(fs::exists(folder / "settings.json"));                    // no auto-save
    EXPECT_EQ(*store.load("settings.json", false, json::object()), *rid);  // same store
    ASSERT_TRUE(store.save(*rid));
  }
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
  auto rid = store.call(
      "load", {{"path", "prefs.json"}, {"autoSave", true}, {"defaults", {{"darkMode", true}}}});
  ASSERT_TRUE(rid);
  EXPECT_EQ(*store.call("get", {{"rid", *rid}, {"key", "darkMode"}}), json::array({true, true}));
  EXPECT_EQ(*store.call("get", {{"rid", *rid}, {"key", "none"}}), json::array({nullptr, false}));
  ASSERT_TRUE(store.call("set", {{"rid", *rid}, {"key", "plainTheme"}, {"value", true}}));
  EXPECT_EQ(json::parse(shell_test::read_text(dir / "app/prefs.json")),
            (json{{"darkMode", true}, {"plainTheme", true}}));
  EXPECT_FALSE(store.call("get", {{"rid", 999}, {"key", "x"}}));
  EXPECT_FALSE(store.call("get", {{"key", "x"}}));
  EXPECT_FALSE(store.call("delete", {{"rid", *rid}, {"key", "x"}}));
}

TEST(Store, RefusesPathsOutsideItsFolderAndKeepsABrokenFile) {
  TempDir dir;
  StoreService store((dir / "app").string());
  for (const char* bad : {"../x.json", "/etc/x.json", "a/../../x.json", "", "a\\..\\x.json"})
    EXPECT_FALSE(store.load(bad, false, json::object())) << bad;
  shell_test::write_text(dir / "app/settings.json", "{broken");
  auto r = store.load("settings.json", false, json::object());
  EXPECT_FALSE(r);
  EXPECT_EQ(shell_test::read_text(dir / "app/settings.json"), "{broken");
}

}  // namespace
