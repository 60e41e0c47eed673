// The shell against its own pages turned hostile, with real web views under a private X
// server: messages nested too deeply for the bridge, a page script after the run's key,
// navigation away from the program's pages, and the local-file scheme asked for files that are
// not images or for another host.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace shell_test;

// Each test gets a web-view slot, a scratch home, its own X server and a host whose main window
// has loaded. Members are destroyed in reverse order of declaration, so the host ends before its X
// server, the home is removed after both, and the slot is released last.
struct HostilePage : ::testing::Test {
  WebViewSlot slot;
  TempDir home;
  std::optional<Xvfb> x;
  std::optional<Host> host;

  // The host needs the display, so the X server is built first; waiting for main means every test
  // starts on a loaded page.
  void SetUp() override {
    x.emplace(home.path());
    host.emplace(home.path(), x->display());
    host->wait_loaded("main");
  }
  // The program is still there and its bridge answers.
  void expect_alive(const std::string& window = "main") {
    EXPECT_EQ(host->eval("return await __TESSERA__.invoke('test_echo', {alive: true})", window),
              (json{{"alive", true}}))
        << host->errors();
  }
};

// A script that builds a value nested `levels` deep inside `args` and calls `cmd` with it.
std::string deep_call(const std::string& cmd, const std::string& args, int levels) {
  // Odd steps wrap v in an object and even steps in an array, so 3 levels give [{a: [1]}]. The
  // script returns ['answered', reply] or ['refused', error text], so either outcome compares as
  // JSON.
  return "let v = 1; for (let i = 0; i < " + std::to_string(levels) +
         "; ++i) v = i % 2 ? {a: v} : [v];"
         "try { return ['answered', await __TESSERA__.invoke(" +
         json(cmd).dump() + ", " + args +
         ")]; }"
         " catch (e) { return ['refused', String(e)]; }";
}

TEST_F(HostilePage, DeeplyNestedCallsAreRefusedAndTheProgramLivesOn) {
  // Loads the store first to get the resource id that plugin:store|set needs.
  const int rid =
      host->eval("return await __TESSERA__.invoke('plugin:store|load', {path: 'settings.json'})");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"plugin:event|emit", "{event: 'deep', payload: v}"},
      {"plugin:event|emit_to", "{target: 'main', event: 'deep', payload: v}"},
      {"plugin:store|set", "{rid: " + std::to_string(rid) + ", key: 'darkMode', value: v}"},
      {"plugin:webview|create_webview_window", "{options: {label: 'deep', extra: v}}"},
      {"get_image_info", "{path: v}"},
  };
  // 100 and 5000 levels both exceed the 64-level bound named in the expected text, so each command
  // must be refused with exactly that text.
  for (const auto& [cmd, args] : calls)
    for (int levels : {100, 5000}) {
      SCOPED_TRACE(cmd + " " + std::to_string(levels));
      EXPECT_EQ(host->eval(deep_call(cmd, args, levels)),
                json({"refused", "bridge call refused: the message nests deeper than 64 levels"}));
    }
  // Deeper than the page's own JSON writer goes, as a raw message: refused by its depth,
  // before anything else is read of it.
  for (const auto& [cmd, args] : calls)
    EXPECT_EQ(
        host->eval("const deep = '['.repeat(100000) + ']'.repeat(100000);"
                   "return JSON.parse(await window.webkit.messageHandlers.tessera.postMessage("
                   "'{\"key\":\"\",\"cmd\":" +
                   json(cmd).dump() + ",\"args\":{\"payload\":' + deep + '}}'))"),
        (json{{"err", "bridge call refused: the message nests deeper than 64 levels"}}))
        << cmd;
  // The host still answers after all the refusals, and no 'deep' window was created, so main is
  // the only window.
  expect_alive();
  EXPECT_EQ(host->eval("return await __TESSERA__.windows()"), json({"main"}));
  // Within the bounds the same calls work.
  EXPECT_EQ(host->eval(deep_call("plugin:store|set",
                                 "{rid: " + std::to_string(rid) + ", key: 'k', value: v}", 40)),
            json({"answered", nullptr}));
}

// Each replaced function records the text it is handed during one bridge call, and every recorded
// text is checked for the substring key.
TEST_F(HostilePage, PageScriptCannotReadTheRunKey) {
  // Everything a page can replace that a call might pass through records what it sees; the
  // originals are put back before the script ends.
  json seen = host->eval(R"JS(
    const seen = [];
    const look = (what, v) => {
      let text;
      try { text = typeof v === 'string' ? v : JSON.stringify(v); } catch (e) { text = ''; }
      seen.push([what, text === undefined ? '' : text]);
    };
    const handler = window.webkit.messageHandlers.tessera;
    const originals = {
      stringify: JSON.stringify, parse: JSON.parse, post: handler.postMessage,
      protoPost: Object.getPrototypeOf(handler).postMessage, hasOwn: Object.prototype.hasOwnProperty,
      then: Promise.prototype.then, bind: Function.prototype.bind,
    };
    JSON.stringify = function (v, ...rest) {
      const out = originals.stringify.call(JSON, v, ...rest);
      seen.push(['stringify', typeof out === 'string' ? out : '']);
      return out;
    };
    JSON.parse = function (t, ...rest) { look('parse', t); return originals.parse.call(JSON, t, ...rest); };
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true, writable: true,
      value: function () { look('toJSON', Object.keys(this).join(',')); return this; },
    });
    handler.postMessage = function (t) { look('post', t); return originals.post.call(this, t); };
    Object.getPrototypeOf(handler).postMessage = function (t) {
      look('protoPost', t); return originals.protoPost.call(this, t);
    };
    Object.prototype.hasOwnProperty = function (k) { look('hasOwn', this); return originals.hasOwn.call(this, k); };
    Promise.prototype.then = function (...a) { look('then', String(a[0])); return originals.then.apply(this, a); };
    Function.prototype.bind = function (...a) { look('bind', String(this)); return originals.bind.apply(this, a); };
    let answer;
    try {
      answer = await __TESSERA__.invoke('test_echo', {a: 1});
    } finally {
      JSON.stringify = originals.stringify;
      JSON.parse = originals.parse;
      delete Object.prototype.toJSON;
      handler.postMessage = originals.post;
      Object.getPrototypeOf(handler).postMessage = originals.protoPost;
      Object.prototype.hasOwnProperty = originals.hasOwn;
      Promise.prototype.then = originals.then;
      Function.prototype.bind = originals.bind;
    }
    return { answer, seen };
  )JS");
  // The call went through the replaced functions and still returned its arguments, so the records
  // come from a full round trip.
  EXPECT_EQ(seen["answer"], (json{{"a", 1}}));
  ASSERT_TRUE(seen["seen"].is_array());
  // Each entry is [where, text].
  for (const json& entry : seen["seen"])
    EXPECT_EQ(entry[1].get<std::string>().find("key"), std::string::npos) << entry.dump();
  expect_alive();
}

TEST_F(HostilePage, NavigationNeverLeavesTheProgramsPages) {
  // The preview window loads the program's /preview page, so every attempt runs in two different
  // pages.
  ASSERT_EQ(host->eval("return await __TESSERA__.createWindow('preview', {url: '/preview'})"),
            nullptr);
  host->wait_loaded("preview");
  TempDir files;
  const std::string png = (files / "a.png").string();
  // ImageMagick writes a 4x3 red PNG, so the convertFileSrc attempt points at a file that exists.
  ASSERT_EQ(std::system(("convert -size 4x3 xc:red 'PNG32:" + png + "'").c_str()), 0);
  const std::vector<std::string> attempts = {
      "location.href = 'about:blank'",
      "location.replace('about:blank')",
      "location.assign('about:srcdoc')",
      "document.body.insertAdjacentHTML('beforeend', '<a id=\"away\" href=\"about:blank\">x</a>');"
      " document.getElementById('away').click()",
      "const f = document.createElement('form'); f.action = 'about:blank'; f.method = 'get';"
      " document.body.appendChild(f); f.submit()",
      "location.href = 'data:text/html,<p>elsewhere</p>'",
      "location.href = 'https://example.invalid/'",
      "location.href = __TESSERA__.convertFileSrc(" + json(png).dump() + ")",
      "history.pushState({}, '', '/still-ours'); history.back(); location.href = 'about:blank'",
  };
  // window is a copy of each literal, used both as the eval target and in the trace.
  for (const std::string window : {"main", "preview"})
    for (const std::string& attempt : attempts) {
      SCOPED_TRACE(window + ": " + attempt);
      // __mark exists only in the current document, so a page that navigated away would lose it;
      // the pathname is printed if the check fails.
      const std::string before = host->eval("window.__mark = 1; return location.pathname", window);
      host->eval(attempt + "; return null", window);
      // A navigation that was let through replaces the document well within this time.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      json after = host->eval(
          "return [location.protocol, location.host, window.__mark === 1,"
          " typeof window.__TESSERA__]",
          window);
      // The same scheme, host, mark and bridge object mean the document was never replaced.
      EXPECT_EQ(after, json({"tessera:", "localhost", true, "object"})) << before;
      expect_alive(window);
    }
}

// A web link that the user clicks opens in the default browser (a stand-in registered for
// https in the test's home); the page stays.
TEST_F(HostilePage, AClickedWebLinkOpensInTheDefaultBrowser) {
  // The browser script appends each URL it is given as a line of the marker file.
  const fs::path marker = home / "browser-opened";
  const fs::path browser = home / "browser.sh";
  write_text(browser, "#!/bin/sh\necho \"$1\" >> '" + marker.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  // The desktop entry and mimeapps.list go into the data and config folders that headless_env set
  // as XDG_DATA_HOME and XDG_CONFIG_HOME, making the script the https handler the host looks up.
  write_text(home / "data/applications/test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_text(home / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  // Replaces any earlier link with one fixed over the whole viewport, so the real pointer click
  // that xdotool sends at 300,200 on the private display lands on it.
  auto click_link = [&](const std::string& href) {
    host->eval(
        "document.getElementById('away')?.remove();"
        "document.body.insertAdjacentHTML('beforeend', '<a id=\"away\" href=\"" +
        href +
        "\" style=\"position: fixed; inset: 0; display: block; z-index: 9\">away</a>');"
        "return null");
    ASSERT_EQ(std::system(("export DISPLAY=" + x->display() +
                           "; xdotool mousemove 300 200 click 1 >/dev/null 2>&1")
                              .c_str()),
              0);
  };
  // about:blank is clicked first. The exact marker text checked below shows it neither left the
  // page nor reached the browser script.
  click_link("about:blank");
  click_link("https://example.invalid/page?q=1");
  std::string opened;
  // Polls up to 200 times 50 ms, 10 s in all; read_text stays empty until the script has written
  // the file.
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    opened = read_text(marker);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened, "https://example.invalid/page?q=1\n");
  // The clicks did not navigate the main page.
  EXPECT_EQ(host->eval("return location.href"), "tessera://localhost/index.html");
  expect_alive();
}

// The checks show that files are judged by content and host, not by name: blob is a PNG without an
// extension, link.png links to it, and x.png is a hard link to a text file.
TEST_F(HostilePage, TheLocalFileSchemeServesImagesOfLocalhostOnly) {
  TempDir files;
  const fs::path d = files.path();
  ASSERT_EQ(
      std::system(
          ("convert -size 4x3 xc:'rgb(10,200,30)' 'PNG32:" + (d / "blob").string() + "'").c_str()),
      0);
  write_text(d / "notes.txt", "not an image");
  fs::create_symlink(d / "blob", d / "link.png");
  fs::create_hard_link(d / "notes.txt", d / "x.png");
  // Gives [status, content type], or ['failed', error] when fetch itself rejects.
  auto fetch = [&](const std::string& url_expr) {
    return host->eval("try { const r = await fetch(" + url_expr +
                      ");"
                      " return [r.status, r.headers.get('content-type')]; }"
                      " catch (e) { return ['failed', String(e)]; }");
  };
  auto src = [&](const std::string& name) {
    return "__TESSERA__.convertFileSrc(" + json((d / name).string()).dump() + ")";
  };
  EXPECT_EQ(fetch(src("link.png")), json({200, "image/png"}));
  // A query string after the path still finds the file.
  EXPECT_EQ(fetch(src("blob") + " + '?v=4'"), json({200, "image/png"}));
  EXPECT_EQ(fetch(src("x.png"))[0], 404);
  EXPECT_EQ(fetch(src("notes.txt"))[0], 404);
  EXPECT_EQ(fetch(src("link.png") + ".replace('asset://localhost/', 'asset://evil/')")[0], 404);
  EXPECT_EQ(fetch(src("link.png") + ".replace('asset://localhost/', 'asset:///')")[0], 404);
  // The linked image is shown and its pixels are readable.
  EXPECT_EQ(host->eval("const img = new Image(); img.crossOrigin = 'anonymous'; img.src = " +
                       src("link.png") +
                       "; await img.decode(); const c = document.createElement('canvas');"
                       " c.width = 4; c.height = 3; const g = c.getContext('2d');"
                       " g.drawImage(img, 0, 0);"
                       " return Array.from(g.getImageData(2, 1, 1, 1).data)"),
            json({10, 200, 30, 255}));
}

// A file far larger than any image, that begins as a PNG: refused before a byte of it is read,
// so that the image fails at once and the web process does not fill with it.
TEST_F(HostilePage, AFileLargerThanAnyImageIsRefusedAtOnce) {
  TempDir files;
  const fs::path huge = files / "huge.png";
  // The length 16 is given because the literal holds NUL bytes, where building from a plain char
  // pointer would stop at the first one.
  write_text(huge, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  // 3 << 30 bytes is 3 GiB, above the 1 GiB bound in the expected reply.
  fs::resize_file(huge, uint64_t{3} << 30);  // sparse: nothing of it is on the disk
  // Exactly one web process is expected in the host's group, so its memory can be compared before
  // and after.
  const std::vector<pid_t> web = web_process_ids(host->process().pid());
  ASSERT_EQ(web.size(), 1u);
  const long before = resident_kib(web[0]);
  const std::string src = "__TESSERA__.convertFileSrc(" + json(huge.string()).dump() + ")";
  // The image must report an error; the 20 s timer turns a hang into its own result instead of a
  // test timeout.
  EXPECT_EQ(host->eval("const img = document.createElement('img');"
                       " document.body.append(img);"
                       " const shown = new Promise(done => {"
                       "   img.onload = () => done('loaded'); img.onerror = () => done('failed');"
                       "   setTimeout(() => done('no answer after 20 s'), 20000); });"
                       " img.src = " +
                       src + "; const r = await shown; img.remove(); return r"),
            "failed");
  // fetch must give status 413 with this body text; AbortSignal turns a stalled response into an
  // error string.
  EXPECT_EQ(host->eval("try { const r = await fetch(" + src +
                       ", {signal: AbortSignal.timeout(20000)}); return [r.status, await r.text()]"
                       " } catch (e) { return String(e) }"),
            json({413, "the file is larger than 1 GiB, more than any image the pages show"}));
  // Resident memory may grow by less than 256 * 1024 KiB, which is 256 MiB and far below the
  // file's size.
  EXPECT_LT(resident_kib(web[0]) - before, 256 * 1024) << "KiB resident before: " << before;
  expect_alive();
}

}  // namespace
