// The fixed configuration: window, product, identifier, updater settings, icon, access list.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "config/generate_context.h"
#include "shell/context.h"

namespace tessera::config {
const shell::AssetTable& test_assets();
}

namespace {

using namespace tessera;
using namespace tessera::shell;

TEST(Configuration, MainWindowProductAndIdentifier) {
  // generate_context builds the fixed configuration, and the asset table passed in comes back as
  // ctx.assets.
  AppContext ctx = config::generate_context(&config::test_assets());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSpec& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tessera");
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_EQ(ctx.product.name, "Tessera");
  EXPECT_EQ(ctx.product.version.to_string(), "0.1.0");
  EXPECT_EQ(ctx.product.description, "Tessera - Desktop Image Processing App");
  EXPECT_EQ(ctx.product.package_name, "tessera");
  // The identifier is checked only by its shape: 15 characters containing two dots.
  EXPECT_EQ(ctx.config.identifier.size(), 15u);
  EXPECT_EQ(std::count(ctx.config.identifier.begin(), ctx.config.identifier.end(), '.'), 2);
  // No content security policy is set, so the optional is empty.
  EXPECT_FALSE(ctx.config.security.content_security_policy);
  EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);
  EXPECT_EQ(ctx.icon.width, 256);
  EXPECT_EQ(ctx.icon.height, 241);
  EXPECT_NE(ctx.icon.rgba, nullptr);
  EXPECT_EQ(ctx.assets, &config::test_assets());
}

TEST(Configuration, UpdaterSettings) {
  AppContext ctx = config::generate_context(&config::test_assets());
  const UpdaterSettings& u = ctx.config.updater;
  // There are two distinct endpoints, each over https and each ending in the same file path.
  ASSERT_EQ(u.endpoints.size(), 2u);
  for (const auto& e : u.endpoints) {
    EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
    EXPECT_TRUE(e.ends_with("/tessera/latest.json")) << e;
  }
  EXPECT_NE(u.endpoints[0], u.endpoints[1]);
  // Base64 of minisign's public-key text: a comment naming the key id, then the key line.
  ASSERT_EQ(u.pubkey.size(), 152u);
  std::string text(200, '\0');
  size_t len = 0;
  // With null ignore and end arguments, sodium_base642bin returns 0 only when the whole input
  // decodes.
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), u.pubkey.data(),
                        u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  text.resize(len);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  // The key id runs from the end of the prefix to the first newline and must be 16 characters
  // long.
  std::string keyid = text.substr(prefix.size(), text.find('\n') - prefix.size());
  EXPECT_EQ(keyid.size(), 16u);
  std::string line = text.substr(text.find('\n') + 1);
  // The second line may end with a newline, which is not base64 and is dropped before decoding.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  unsigned char raw[64];
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // A minisign key line decodes to 42 bytes: the algorithm bytes "Ed", an 8-byte key id and a
  // 32-byte Ed25519 public key.
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
}

TEST(AccessList, EntriesAndWindows) {
  // The access list is built even when the asset table is nullptr.
  AppContext ctx = config::generate_context(nullptr);
  const auto& entries = ctx.access.entries;
  // There are 110 entries but only 106 distinct commands, because the four commands listed below
  // appear twice each: 106 + 4 = 110.
  EXPECT_EQ(entries.size(), 110u);
  std::set<std::string> commands;
  std::map<std::string, int> per_plugin;
  for (const auto& e : entries) {
    commands.insert(e.command);
    EXPECT_TRUE(e.local_only);
    EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "preview"}));
  }
  EXPECT_EQ(commands.size(), 106u);
  // substr(7, ...) skips "plugin:" and keeps the text up to '|', so "plugin:window|close" gives
  // "window". The expected counts add up to 106, one for each distinct command.
  for (const auto& c : commands) per_plugin[c.substr(7, c.find('|') - 7)]++;
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4}, {"image", 5}, {"menu", 22},   {"path", 8},    {"process", 2},
      {"resources", 1}, {"store", 4}, {"tray", 12}, {"updater", 4}, {"webview", 6}, {"window", 30}};
  EXPECT_EQ(per_plugin, expected);
  for (const char* twice : {"plugin:updater|check", "plugin:updater|download_and_install",
                            "plugin:webview|get_all_webviews", "plugin:window|get_all_windows"})
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const AccessEntry& e) { return e.command == twice; }),
              2)
        << twice;
}

TEST(AccessList, AllowsListedCommandsForBothWindowsOnly) {
  const AccessRules& acl = config::generate_context(nullptr).access;
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Matching is exact on both the command and the window. Letter case, a trailing space, an
  // unlisted command and a label that only starts with "main" are refused, as is a page that is
  // not local; listed commands are allowed in both windows.
  const Case cases[] = {
      {"plugin:window|close", "main", true, true},
      {"plugin:window|close", "preview", true, true},
      {"plugin:webview|create_webview_window", "main", true, true},
      {"plugin:store|load", "preview", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|set_title", "preview", true, false},
      {"plugin:store|delete", "main", true, false},
      {"plugin:store|clear", "main", true, false},
      {"plugin:shell|open", "main", true, false},
      {"plugin:window|close", "other", true, false},
      {"plugin:window|close", "mainx", true, false},
      {"plugin:window|close", "main", false, false},  // a remote page
      {"plugin:window|Close", "main", true, false},
      {"plugin:window|close ", "main", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acl.allows(c.command, c.window, c.local), c.allowed) << c.command << " " << c.window;
  // A refusal names the command in a fixed sentence.
  EXPECT_EQ(AccessRules::refusal_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

TEST(AccessList, WindowPatterns) {
  // "*" matches any run of characters, including none; outside a "*", the label must match the
  // pattern character for character up to its end, so "*view" does not match "views".
  EXPECT_TRUE(window_pattern_matches("main", "main"));
  EXPECT_FALSE(window_pattern_matches("main", "main2"));
  EXPECT_TRUE(window_pattern_matches("*", "anything"));
  EXPECT_TRUE(window_pattern_matches("pre*", "preview"));
  EXPECT_TRUE(window_pattern_matches("*view", "preview"));
  EXPECT_FALSE(window_pattern_matches("*view", "views"));
  EXPECT_TRUE(window_pattern_matches("a*b*c", "aXXbYYc"));
}

}  // namespace
