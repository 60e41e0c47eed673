// The real shell under a private X server, through the test host: pages from the program's
// origin, the bridge, refused origins, a second window, events, file drops, the file dialog,
// the store and web storage over a restart, and how the process ends. Also the program itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace {

using namespace shell_test;

// Drives the real shell inside a private X display through the test host, and checks both what its
// pages see and how its process behaves. The fixture starts the display in SetUp, and each start()
// call brings up a fresh host. Tests then run scripts in named windows with host->eval, send
// control ops such as snapshot, drag, dialogs, dialog_finish, release, close and quit with
// host->request, and wait on host events such as hold start/end and exit. Every wait is bounded by
// polling, so a stuck shell fails its test instead of hanging it. Two tests outside the fixture
// run the program binary directly.
const fs::path kArtifacts = TESSERA_SHELL_ARTIFACTS;

// Members are destroyed in reverse order: the host goes first, then the X server, then the home
// directory that both of them used.
struct WebView : ::testing::Test {
  WebViewSlot slot;
  TempDir home;
  std::optional<Xvfb> x;
  std::optional<Host> host;

  // Only the display is made here. Each test calls start() itself, so it can pass arguments and
  // can restart the host later.
  void SetUp() override { x.emplace(home.path()); }
  void start(std::vector<std::string> args = {}) {
    // The previous host is destroyed before a new one is made, so there is at most one host at a
    // time. StoreAndWebStorageSurviveARestart relies on this when it calls start() a second time.
    host.reset();
    host.emplace(home.path(), x->display(), std::move(args));
    host->wait_loaded("main");
    wait_listening("main");
  }
  // The test page subscribes to its events right after it loads; a loaded machine may answer
  // an early evaluation before the subscription exists, so poll (bounded).
  void wait_listening(const std::string& window) {
    json ready;
    // Up to 100 tries 50 ms apart, about 5 s in all. The loop stops only on a JSON true, so a
    // false or an error value keeps it polling.
    for (int i = 0; i < 100 && ready != true; ++i) {
      ready = host->eval("return window.listening ? await window.listening : false;", window);
      if (ready != true) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On failure, the page's address, readyState, status text and the host's errors are printed,
    // to show whether the page loaded at all.
    ASSERT_EQ(ready, true) << host->eval(
                                  "return [location.href, document.readyState,"
                                  " document.getElementById('status').textContent]",
                                  window)
                           << host->errors();
  }
  // Polls a script until it gives `expected` (bounded).
  void eventually(const std::string& script, const json& expected,
                  const std::string& window = "main") {
    json last;
    // Up to 100 tries 30 ms apart, plus the time each eval takes. The match is exact JSON
    // equality, so both array order and extra entries count.
    for (int i = 0; i < 100; ++i) {
      last = host->eval(script, window);
      if (last == expected) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    FAIL() << script << " gave " << last.dump() << ", expected " << expected.dump();
  }
};

TEST_F(WebView, ShowsThePageAndAnswersThroughTheBridge) {
  start();
  // The label is "main" because start() waits for the window of that name, and the status text
  // confirms the page ran its own script in that window.
  EXPECT_EQ(host->eval("return [document.title, location.href, __TESSERA__.label,"
                       " document.getElementById('status').textContent]"),
            json({"Tessera", "tessera://localhost/index.html", "main", "ready in window main"}));
  EXPECT_EQ(
      host->eval("return await __TESSERA__.invoke('test_echo', {a: [1, 'é \"q\"'], n: null})"),
      (json{{"a", {1, "é \"q\""}}, {"n", nullptr}}));
  // Rejections are the failure value itself, a plain string.
  EXPECT_EQ(host->eval("try { await __TESSERA__.invoke('test_fail', {text: 'boom'}) }"
                       " catch (e) { return [typeof e, e] }"),
            json({"string", "boom"}));
  // The %s slot gets the name as a quoted JSON string, which is also a valid JS string literal. A
  // name containing quotes or | is therefore escaped rather than breaking the script.
  const char* not_found = "try { await __TESSERA__.invoke(%s, {}) } catch (e) { return e }";
  auto call = [&](const std::string& name) {
    char buf[256];
    std::snprintf(buf, sizeof buf, not_found, json(name).dump().c_str());
    return host->eval(buf);
  };
  // The lookup is case-sensitive: Test_echo is not found, although test_echo exists.
  EXPECT_EQ(call("nope"), "Command nope not found");
  EXPECT_EQ(call("Test_echo"), "Command Test_echo not found");
  // Refusals come in two kinds: the ACL check rejects a plugin command outright, while menu|new
  // passes the ACL and then fails the lookup.
  EXPECT_EQ(call("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(call("plugin:store|delete"), "Command plugin:store|delete not allowed by ACL");
  EXPECT_EQ(call("plugin:menu|new"), "Command plugin:menu|new not found");  // allowed, not offered
  EXPECT_EQ(host->eval("return await __TESSERA__.invoke('plugin:app|version')"), "0.1.0");
  EXPECT_EQ(host->eval("return await __TESSERA__.windows()"), json({"main"}));
  // Answers from other threads arrive when they are ready, not in call order.
  EXPECT_EQ(host->eval("const order = [];"
                       "const a = __TESSERA__.invoke('test_slow', {ms: 300, value: 'late'}).then(v "
                       "=> order.push(v));"
                       "const b = __TESSERA__.invoke('test_slow', {ms: 20, value: 'early'}).then(v "
                       "=> order.push(v));"
                       "await Promise.all([a, b]); return order;"),
            json({"early", "late"}));
  // Other files of the origin, with their types; a name that matches nothing gives the page.
  EXPECT_EQ(host->eval("const r = await fetch('/data.json');"
                       "return [r.status, r.headers.get('content-type'), await r.json()]"),
            json({200, "application/json", {{"answer", 42}}}));
  // An unknown path falls back to the main page with status 200, not 404. The check looks for text
  // from the test page.
  EXPECT_EQ(host->eval("const r = await fetch('/no/such/page');"
                       "return [r.status, (await r.text()).includes('Shell test page')]"),
            json({200, true}));

  fs::create_directories(kArtifacts);
  const fs::path shot = kArtifacts / "main-window.png";
  // The screenshot is written to the artifacts folder so it stays available after the run. A file
  // above 2000 bytes is taken to hold a real picture.
  json r = host->request({{"op", "snapshot"}, {"window", "main"}, {"path", shot.string()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_GT(fs::file_size(shot), 2000u);
}

TEST_F(WebView, RefusesOtherOriginsAndForgedCalls) {
  start();
  TempDir files;
  // This file is only a target for convertFileSrc, so its contents do not matter.
  write_text(files / "x.png", "not really a png");
  // Navigation away from the program's origin does not happen.
  EXPECT_EQ(host->eval("location.href = 'https://example.invalid/';"
                       "await new Promise(r => setTimeout(r, 300)); return location.href"),
            "tessera://localhost/index.html");
  // A local-file URL made by convertFileSrc counts as leaving the origin too, even though that
  // scheme can be fetched, as the next test shows.
  EXPECT_EQ(host->eval("location.href = __TESSERA__.convertFileSrc(" +
                       json((files / "x.png").string()).dump() +
                       "); await new Promise(r => setTimeout(r, 300)); return location.href"),
            "tessera://localhost/index.html");
  // window.open is refused even for a URL on the program's own origin, and no second window
  // appears.
  EXPECT_EQ(host->eval("return window.open('tessera://localhost/preview') === null"), true);
  EXPECT_EQ(host->eval("return await __TESSERA__.windows()"), json({"main"}));
  // A message that does not carry the run's key is refused.
  EXPECT_EQ(host->eval("return JSON.parse(await window.webkit.messageHandlers.tessera.postMessage("
                       "JSON.stringify({key: 'guess', cmd: 'test_echo', args: {}})))"),
            (json{{"err", "bridge call refused: wrong key"}}));
  EXPECT_EQ(
      host->eval("try { await __TESSERA__.createWindow('evil', {url: 'https://example.invalid/'}) }"
                 " catch (e) { return e }"),
      "the window url leaves the program's origin: https://example.invalid/");
}

TEST_F(WebView, LocalFileSchemeServesImagesToCanvases) {
  start();
  TempDir files;
  fs::create_directories(files / "dir with space");
  // The name mixes a space, a non-ASCII letter, #, % and an upper-case extension, so path encoding
  // and a case-insensitive type check are both exercised.
  const fs::path png = files / "dir with space/ü #1%.PNG";
  // The convert tool writes a 4x3 image of one colour, rgb(200,30,40). Any pixel read back should
  // therefore be 200, 30, 40 with full alpha.
  ASSERT_EQ(
      std::system(("convert -size 4x3 xc:'rgb(200,30,40)' 'PNG32:" + png.string() + "'").c_str()),
      0);
  write_text(files / "notes.txt", "text");
  const std::string src = json(png.string()).dump();
  // A query string appended to the converted URL does not stop the file being found.
  EXPECT_EQ(host->eval("const r = await fetch(__TESSERA__.convertFileSrc(" + src +
                       ") + '?v=2');"
                       "return [r.status, r.headers.get('content-type')]"),
            json({200, "image/png"}));
  // crossOrigin is set so the canvas stays untainted; otherwise getImageData would throw. Pixel
  // (1,1) is read because the whole image is a single colour.
  EXPECT_EQ(
      host->eval("const img = new Image(); img.crossOrigin = 'anonymous';"
                 "img.src = __TESSERA__.convertFileSrc(" +
                 src +
                 ");"
                 "await img.decode(); const c = document.createElement('canvas');"
                 "c.width = 4; c.height = 3; const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
                 "return [img.naturalWidth, img.naturalHeight, Array.from(g.getImageData(1, 1, 1, "
                 "1).data)]"),
      json({4, 3, {200, 30, 40, 255}}));
  // A plain text file, which exists, still gives 404 through the same scheme, while the PNG is
  // served.
  EXPECT_EQ(host->eval("const r = await fetch(__TESSERA__.convertFileSrc(" +
                       json((files / "notes.txt").string()).dump() + ")); return r.status"),
            404);
  // The program's own commands go to the dispatcher through the same bridge.
  json info = host->eval("return await __TESSERA__.invoke('get_image_info', {path: " + src + "})");
  EXPECT_EQ(info["width"], 4);
  EXPECT_EQ(info["height"], 3);
  EXPECT_EQ(info["path"], png.string());
  // A missing required key is reported with both the argument name and the command name.
  EXPECT_EQ(
      host->eval("try { await __TESSERA__.invoke('get_image_info', {}) } catch (e) { return e }"),
      "invalid args `path` for command `get_image_info`: command get_image_info missing required "
      "key path");
}

TEST_F(WebView, SecondWindowEventsAndSharedWebStorage) {
  start();
  // The value is written from main before the preview exists. It shows up in the preview, which
  // proves the two windows share web storage.
  host->eval("localStorage.setItem('tessera_preview', 'data:image/png;base64,AAAA'); return null");
  EXPECT_EQ(
      host->eval(
          "return await __TESSERA__.createWindow('preview', {url: '/preview',"
          " title: 'Crop Preview', width: 1100, height: 800, resizable: true, center: true})"),
      nullptr);
  json loaded = host->wait_loaded("preview");
  EXPECT_EQ(loaded["uri"], "tessera://localhost/preview");
  wait_listening("preview");
  // wait_listening asserts, and an ASSERT failure only ends that helper. HasFatalFailure is
  // checked so the test stops here as well.
  if (HasFatalFailure()) return;
  EXPECT_EQ(host->eval("return [document.getElementById('title').textContent, __TESSERA__.label,"
                       " localStorage.getItem('tessera_preview')]",
                       "preview"),
            json({"Preview test page", "preview", "data:image/png;base64,AAAA"}));
  // A second createWindow with a label already in use is rejected, and the existing window stays.
  EXPECT_EQ(host->eval("try { await __TESSERA__.createWindow('preview', {url: '/preview'}) }"
                       " catch (e) { return e }"),
            "a window with label `preview` already exists");
  EXPECT_EQ(host->eval("return await __TESSERA__.windows()"), json({"main", "preview"}));
  // Main was subscribed before the preview was made, so it should hear exactly one window-created
  // event, carrying the new label.
  eventually(
      "return window.received.filter(e => e.event === 'tessera://window-created')",
      json::array({{{"event", "tessera://window-created"}, {"payload", {{"label", "preview"}}}}}));

  fs::create_directories(kArtifacts);
  json shot = host->request({{"op", "snapshot"},
                             {"window", "preview"},
                             {"path", (kArtifacts / "preview-window.png").string()}});
  EXPECT_TRUE(shot.contains("ok")) << shot.dump();

  // Events to every window, and to one.
  host->eval("await __TESSERA__.emit('tessera://close-preview'); return null");
  // emit goes to every window, while emitTo reaches only the preview. The two checks below tell
  // them apart by what main did not receive.
  host->eval("await __TESSERA__.emitTo('preview', 'test-event', {n: 1}); return null");
  // Window lifecycle events are filtered out, so only the two emitted events are compared.
  const char* names =
      "return window.received.map(e => e.event).filter(n => !n.startsWith('tessera://window'))";
  eventually(names, json({"tessera://close-preview", "test-event"}), "preview");
  eventually(names, json({"tessera://close-preview"}), "main");
  EXPECT_EQ(
      host->eval("return window.received.find(e => e.event === 'test-event').payload", "preview"),
      (json{{"n", 1}}));
  // A listener that was ended gets nothing more.
  host->eval(
      "const stop = await __TESSERA__.listen('test-event', () => window.late = true); stop(); "
      "stop();"
      "await __TESSERA__.emit('test-event', 2); await new Promise(r => setTimeout(r, 100));"
      "return null");
  // stop() was called twice without error, and the emit that followed set nothing. A 100 ms wait
  // gave the event time to arrive before this check.
  EXPECT_EQ(host->eval("return window.late === undefined"), true);

  // The preview closes itself; the main page is told.
  // (The window may go away before the host hears back from its page.)
  host->request({{"op", "eval"},
                 {"window", "preview"},
                 {"script", "__TESSERA__.closeWindow(); return null"}});
  // The close was sent as a raw eval request rather than through host->eval, because the preview
  // may be gone before its answer comes back.
  eventually(
      "return window.received.filter(e => e.event === 'tessera://window-destroyed').map(e => "
      "e.payload)",
      json::array({{{"label", "preview"}}}));
  EXPECT_EQ(host->eval("return await __TESSERA__.windows()"), json({"main"}));
  // The label can be used again.
  EXPECT_EQ(host->eval("return await __TESSERA__.createWindow('preview', {url: '/preview'})"),
            nullptr);
  host->wait_loaded("preview");
  ASSERT_TRUE(host->request({{"op", "close"}, {"window", "preview"}}).contains("ok"));
  // A count of 2 means the second preview, closed by the host's own op, also produced a
  // window-destroyed event.
  eventually("return window.received.filter(e => e.event === 'tessera://window-destroyed').length",
             2);

  // Closing the last window ends the process with 0.
  host->request(
      {{"op", "eval"}, {"window", "main"}, {"script", "__TESSERA__.closeWindow(); return null"}});
  // The host reports an exit event carrying code 0 first. wait_exit then confirms the process
  // really ended with that code.
  EXPECT_EQ(host->wait_event([](const json& e) { return e["event"] == "exit"; })["code"], 0);
  EXPECT_EQ(host->wait_exit(), 0);
}

TEST_F(WebView, FileDragEventsCarryThePaths) {
  start();
  // The second path contains a space, a non-ASCII letter, # and %, and must reach the page
  // unchanged.
  const json paths = {"/data/a.png", "/data/dir with space/ü #1%.png"};
  for (const json& step :
       {json{{"kind", "enter"}, {"paths", paths}, {"x", 10}, {"y", 20}},
        json{{"kind", "over"}, {"x", 30}, {"y", 40}},
        json{{"kind", "drop"}, {"paths", paths}, {"x", 50}, {"y", 60}},
        json{{"kind", "enter"}, {"paths", json::array({"/b.png"})}, {"x", 1}, {"y", 2}},
        json{{"kind", "leave"}}}) {
    // Each step is copied and tagged with op and window, so the same step list also serves as a
    // record of what was sent.
    json req = step;
    req["op"] = "drag";
    req["window"] = "main";
    ASSERT_TRUE(host->request(req).contains("ok"));
  }
  // The expected list mirrors the steps in order. over carries only a position, leave carries a
  // null payload, and the second enter with /b.png shows that paths are not carried over between
  // drags.
  eventually(
      "return window.received.filter(e => e.event.startsWith('tessera://drag'))",
      json::array(
          {{{"event", "tessera://drag-enter"},
            {"payload", {{"paths", paths}, {"position", {{"x", 10}, {"y", 20}}}}}},
           {{"event", "tessera://drag-over"}, {"payload", {{"position", {{"x", 30}, {"y", 40}}}}}},
           {{"event", "tessera://drag-drop"},
            {"payload", {{"paths", paths}, {"position", {{"x", 50}, {"y", 60}}}}}},
           {{"event", "tessera://drag-enter"},
            {"payload", {{"paths", {"/b.png"}}, {"position", {{"x", 1}, {"y", 2}}}}}},
           {{"event", "tessera://drag-leave"}, {"payload", nullptr}}}));
}

TEST_F(WebView, FileDialogsAnswerWhenTheyClose) {
  start();
  TempDir pics;
  write_text(pics / "a.png", "x");
  // The canonical path is used because the dialog reports its folder resolved, and a temp path may
  // go through a symlink.
  const std::string folder = fs::canonical(pics.path()).string();
  host->eval(
      "window.first = __TESSERA__.invoke('test_open_file_dialog', {dir: " + json(folder).dump() +
      "});"
      "window.second = __TESSERA__.invoke('test_open_file_dialog', {dir: '/no/such/folder'});"
      "return null");
  json dialogs;
  // Up to 200 polls 20 ms apart wait for both dialogs to be open.
  for (int i = 0; i < 200; ++i) {
    dialogs = host->request({{"op", "dialogs"}})["ok"];
    if (dialogs.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(dialogs.size(), 2u) << dialogs.dump();
  // The two calls run side by side; their dialogs may open in either order.
  const size_t mine = dialogs[0]["folder"] == folder ? 0 : 1, other = 1 - mine;
  std::swap(dialogs[0], dialogs[mine]);
  // current_folder can settle after the dialog appears. Only that field is refreshed, read from
  // the dialog's original index mine in the live list.
  for (int i = 0; i < 100 && dialogs[0]["current_folder"] != folder; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    json again = host->request({{"op", "dialogs"}})["ok"];
    dialogs[0]["current_folder"] = again[mine]["current_folder"];
  }
  EXPECT_EQ(dialogs[0]["current_folder"], folder);
  EXPECT_EQ(dialogs[0]["filter"], "Images");
  EXPECT_EQ(dialogs[0]["patterns"], json({"*.[pP][nN][gG]", "*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]",
                                          "*.[bB][mM][pP]", "*.[wW][eE][bB][pP]"}));
  EXPECT_EQ(dialogs[1]["folder"], "/no/such/folder");
  // A folder that does not exist is still recorded as asked, but the dialog opens somewhere else.
  EXPECT_NE(dialogs[1]["current_folder"], "/no/such/folder");  // opened where GTK chooses
  // The page is served meanwhile.
  EXPECT_EQ(host->eval("return await __TESSERA__.invoke('test_echo', 5)"), 5);
  fs::create_directories(kArtifacts);
  host->request({{"op", "snapshot"},
                 {"window", "main"},
                 {"path", (kArtifacts / "with-dialogs.png").string()}});

  // Finishing with a null path stands for a cancelled dialog, and the page receives null. The
  // other dialog is closed first, leaving the folder's dialog as the only one, which the test then
  // addresses as index 0.
  ASSERT_TRUE(
      host->request({{"op", "dialog_finish"}, {"index", other}, {"path", nullptr}}).contains("ok"));
  EXPECT_EQ(host->eval("return await window.second"), nullptr);
  ASSERT_TRUE(host->request({{"op", "dialog_finish"}, {"index", 0}, {"path", folder + "/a.png"}})
                  .contains("ok"));
  EXPECT_EQ(host->eval("return await window.first"), folder + "/a.png");
  // Both dialogs are finished, so the list is empty again.
  EXPECT_EQ(host->request({{"op", "dialogs"}})["ok"], json::array());
  // A refused `dir` shows no dialog.
  EXPECT_EQ(host->eval("try { await __TESSERA__.invoke('test_open_file_dialog', {dir: 5}) } catch "
                       "(e) { return e }"),
            "invalid args `dir` for command `open_file_dialog`: invalid type: integer `5`, "
            "expected a string");
  // The argument is checked before any dialog opens, so a bad type leaves the list empty.
  EXPECT_EQ(host->request({{"op", "dialogs"}})["ok"], json::array());
}

TEST_F(WebView, StoreAndWebStorageSurviveARestart) {
  start();
  // autoSave is off, so the explicit save call is what writes the file. The returned rid is 1, the
  // first resource id handed out in this run.
  EXPECT_EQ(
      host->eval(
          "const rid = await __TESSERA__.invoke('plugin:store|load',"
          " {path: 'settings.json', autoSave: false, defaults: {}});"
          "await __TESSERA__.invoke('plugin:store|set', {rid, key: 'darkMode', value: true});"
          "await __TESSERA__.invoke('plugin:store|set', {rid, key: 'plainTheme', value: false});"
          "await __TESSERA__.invoke('plugin:store|save', {rid});"
          "localStorage.setItem('tessera_merge_base_dir', '/home/u/pics');"
          "return rid"),
      1);
  // quit asks the host to end the process with code 0. The store file can only be checked once the
  // process has gone.
  ASSERT_TRUE(host->request({{"op", "quit"}, {"code", 0}}).contains("ok"));
  EXPECT_EQ(host->wait_exit(), 0);
  // The expected text fixes the exact layout of the file: two-space indent, keys in the order they
  // were set, and no trailing newline.
  EXPECT_EQ(read_text(home / "config/dev.tessera.app/settings.json"),
            "{\n  \"darkMode\": true,\n  \"plainTheme\": false\n}");

  start();
  // After the restart, each get answers with a pair, the value and whether the key was found.
  // darkMode gives [true, true] and the unset autoMode gives [null, false].
  EXPECT_EQ(
      host->eval(
          "const rid = await __TESSERA__.invoke('plugin:store|load', {path: 'settings.json'});"
          "return [await __TESSERA__.invoke('plugin:store|get', {rid, key: 'darkMode'}),"
          " await __TESSERA__.invoke('plugin:store|get', {rid, key: 'autoMode'}),"
          " localStorage.getItem('tessera_merge_base_dir')]"),
      json({{true, true}, {nullptr, false}, "/home/u/pics"}));
  // The process service ends the program with the code it is given.
  host->request({{"op", "eval"},
                 {"window", "main"},
                 {"script", "__TESSERA__.invoke('plugin:process|exit', {code: 7}); return null"}});
  // The exit code is the one passed to plugin:process|exit, not 0. This shows the code travels
  // through unchanged.
  EXPECT_EQ(host->wait_exit(), 7);
}

// A page waits for the frames that the window paints: they come only while the main loop turns.
constexpr const char* kTwoFrames =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "await new Promise(r => setTimeout(r, 20)); return 'painted'";

// Matches a host hold event for one named test_hold call in one phase, start or end.
bool is_hold(const json& e, const std::string& name, const std::string& phase) {
  return e["event"] == "hold" && e["name"] == name && e["phase"] == phase;
}

TEST_F(WebView, CommandsRunOneAtATimeInCallOrderWhileTheWindowStaysLive) {
  start();
  // Every call goes through note, which records results and refusals in the order they settle, so
  // one array shows the order the commands ran in.
  host->eval(
      "window.order = [];"
      "const note = p => p.then(v => order.push(v), e => order.push('refused: ' + e));"
      "note(__TESSERA__.invoke('test_hold', {name: 'long'}));"
      "note(__TESSERA__.invoke('test_echo', 1));"
      "note(__TESSERA__.invoke('nope', {}));"
      "note(__TESSERA__.invoke('test_where', {}));"
      "note(__TESSERA__.invoke('test_echo', 3));"
      "return null");
  // From here until the release, the long command occupies the command queue.
  host->wait_event([](const json& e) { return is_hold(e, "long", "start"); });
  // While the long command runs, the window paints, the host's own timeouts fire, shell calls
  // and the file dialog are answered; the later commands wait their turn.
  EXPECT_EQ(host->eval(kTwoFrames), "painted");
  // plugin:app|version answers while test_hold is held, so shell calls do not wait in the same
  // queue as the program's commands.
  EXPECT_EQ(host->eval("return await __TESSERA__.invoke('plugin:app|version')"), "0.1.0");
  host->eval("window.dialog = __TESSERA__.invoke('test_open_file_dialog', {}); return null");
  json dialogs;
  // Up to 200 polls 20 ms apart wait for the one dialog.
  for (int i = 0; i < 200 && dialogs.size() != 1; ++i) {
    dialogs = host->request({{"op", "dialogs"}})["ok"];
    if (dialogs.size() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(dialogs.size(), 1u) << dialogs.dump();
  ASSERT_TRUE(
      host->request({{"op", "dialog_finish"}, {"index", 0}, {"path", "/x/a.png"}}).contains("ok"));
  EXPECT_EQ(host->eval("return await window.dialog"), "/x/a.png");
  // order is still empty. Even the not-found refusal for nope waits behind the held command
  // instead of being answered at once.
  EXPECT_EQ(host->eval("return window.order"), json::array());

  ASSERT_TRUE(host->request({{"op", "release"}, {"name", "long"}}).contains("ok"));
  // After the release, everything settles in call order, including the refusal, which sits in
  // third place where it was called.
  eventually("return window.order",
             json({"long", 1, "refused: Command nope not found", "elsewhere", 3}));
}

TEST_F(WebView, CallsPastTheBoundOfTheWaitingBytesAreRefusedAtOnce) {
  start();
  // Behind a held command, calls of 30 MiB wait until one more would pass the 64 MiB that may
  // wait: that one is refused at once with a text, and a small call still finds room.
  host->eval(
      "window.order = [];"
      "const note = p => p.then(v => order.push(v), e => order.push('refused: ' + e));"
      "note(__TESSERA__.invoke('test_hold', {name: 'long'}));"
      "const pad = 'x'.repeat(30 << 20);"
      "for (const text of ['a', 'b', 'c'])"
      "  note(__TESSERA__.invoke('test_repeat', {text, times: 1, pad}));"
      "note(__TESSERA__.invoke('test_repeat', {text: 'd', times: 1}));"
      "return null");
  host->wait_event([](const json& e) { return is_hold(e, "long", "start"); });
  const std::string refused =
      "refused: Command test_repeat refused: the calls already waiting to run hold too much data "
      "(at most 64 MiB may wait); try again when they have run";
  // The wait is up to 60 s, longer than eventually allows, because building and sending the 30 MiB
  // payloads takes a while.
  json order;
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       order != json({refused}) && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    order = host->eval("return window.order");
  ASSERT_EQ(order, json({refused}));
  // The held one ends; the waiting ones then run in call order.
  ASSERT_TRUE(host->request({{"op", "release"}, {"name", "long"}}).contains("ok"));
  // c never runs. The rest run after long in their call order: a, b, then d.
  eventually("return window.order", json({refused, "long", "a", "b", "d"}));
}

TEST_F(WebView, LargeAndNonAsciiAnswersArriveUnchanged) {
  start();
  // Megabytes of ASCII (as a data URL is), and texts beyond ASCII, answered and refused.
  EXPECT_EQ(host->eval("const r = await __TESSERA__.invoke('test_repeat', {text: 'QUJD', times: "
                       "1200000}); return [r.length, r === 'QUJD'.repeat(1200000)]"),
            json({4800000, true}));
  // The failure text has an accented letter and a surrogate pair, and the rejection must equal it
  // exactly.
  EXPECT_EQ(
      host->eval(R"(try { await __TESSERA__.invoke('test_fail', {text: 'f\u00e9 \ud83d\ude00'}) })"
                 R"( catch (e) { return e === 'f\u00e9 \ud83d\ude00' })"),
      true);
  // The cases are: escaped quotes and backslash, the U+2028 line separator, an astral character,
  // Latin characters on both sides of 0xFF, repeated two-byte characters, and the empty string.
  for (const char* text : {R"(h\u00e9llo \"q\" \\)", R"(\u2028 \ud83d\ude00 \u00ff\u0100)",
                           R"(\u00e9\u00e9\u00e9)", ""}) {
    // The texts are already in JS escape form, so wrapping them in quotes is enough to make a
    // source literal.
    const std::string literal = std::string("\"") + text + "\"";
    // The length check catches an answer that compares equal by another path but has the wrong
    // number of code units.
    EXPECT_EQ(host->eval("const t = " + literal +
                         "; const r = await __TESSERA__.invoke('test_echo', {t});"
                         " return r.t === t && r.t.length === t.length"),
              true)
        << literal;
  }
}

TEST_F(WebView, ClosingTheLastWindowLetsTheRunningCommandEndAndStartsNoOther) {
  start();
  host->eval(
      "__TESSERA__.invoke('test_hold', {name: 'running'});"
      "__TESSERA__.invoke('test_hold', {name: 'queued'}); return null");
  host->wait_event([](const json& e) { return is_hold(e, "running", "start"); });
  // The window is closed by the host's op while the running command is held and the queued one has
  // not started.
  ASSERT_TRUE(host->request({{"op", "close"}, {"window", "main"}}).contains("ok"));
  // The exit event with code 0 arrives before the process actually ends.
  EXPECT_EQ(host->wait_event([](const json& e) { return e["event"] == "exit"; })["code"], 0);
  // The window is gone, but the process waits for its command, with its loop still turning.
  EXPECT_EQ(host->request({{"op", "windows"}})["ok"], json::array());
  // A zero wait returning nullopt means the process is still alive at this point.
  EXPECT_EQ(host->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
  ASSERT_TRUE(host->request({{"op", "release"}, {"name", "running"}}).contains("ok"));
  // Were the queued command to start, it would hold the process past the wait below.
  EXPECT_EQ(host->wait_exit(), 0) << host->errors();
  // These are the events still unread after the waits above. They must show that the running
  // command ended and that the queued one never started.
  std::vector<json> events = host->remaining_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const json& e) { return is_hold(e, "running", "end"); }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(),
                           [](const json& e) { return is_hold(e, "queued", "start"); }));
}

TEST_F(WebView, AWindowClosedDuringItsCommandLeavesTheOthersServed) {
  start();
  host->eval("return await __TESSERA__.createWindow('preview', {url: '/preview'})");
  host->wait_loaded("preview");
  wait_listening("preview");
  if (HasFatalFailure()) return;
  // The hold is started from the preview, so its answer belongs to a window that is about to
  // close.
  host->eval("window.late = __TESSERA__.invoke('test_hold', {name: 'orphan'}); return null",
             "preview");
  host->wait_event([](const json& e) { return is_hold(e, "orphan", "start"); });
  ASSERT_TRUE(host->request({{"op", "close"}, {"window", "preview"}}).contains("ok"));
  // The close may take effect asynchronously, so the window list is polled rather than read once.
  eventually("return await __TESSERA__.windows()", json({"main"}));
  // Its answer comes after the window has gone; the next command is served as usual.
  ASSERT_TRUE(host->request({{"op", "release"}, {"name", "orphan"}}).contains("ok"));
  host->wait_event([](const json& e) { return is_hold(e, "orphan", "end"); });
  // After the orphaned answer, main's bridge still works and its window still paints.
  EXPECT_EQ(host->eval("return await __TESSERA__.invoke('test_echo', {n: 7})"), (json{{"n", 7}}));
  EXPECT_EQ(host->eval(kTwoFrames), "painted");
}

int web_processes(pid_t group) {
  // Counts the web process ids that web_process_ids finds for the given process group.
  return static_cast<int>(web_process_ids(group).size());
}

TEST_F(WebView, ASecondWindowSharesTheWebProcessOfTheFirst) {
  start();
  // The host's process id is passed as the group whose web processes are counted.
  EXPECT_EQ(web_processes(host->process().pid()), 1);
  host->eval("return await __TESSERA__.createWindow('preview', {url: '/preview'})");
  host->wait_loaded("preview");
  wait_listening("preview");
  if (HasFatalFailure()) return;
  EXPECT_EQ(web_processes(host->process().pid()), 1);
  // Each page still speaks for its own window.
  EXPECT_EQ(host->eval("return __TESSERA__.label", "preview"), "preview");
  EXPECT_EQ(host->eval("return await __TESSERA__.invoke('test_echo', 'from preview')", "preview"),
            "from preview");
  // Main's label is unchanged after the preview was made in the same web process, so labels are
  // kept per window.
  EXPECT_EQ(host->eval("return __TESSERA__.label"), "main");
  // A close without a label closes the window that asked.
  host->request({{"op", "eval"},
                 {"window", "preview"},
                 {"script", "__TESSERA__.closeWindow(); return null"}});
  eventually("return await __TESSERA__.windows()", json({"main"}));
}

TEST_F(WebView, AWindowTakesTheViewMadeAheadAndLoadsItsOwnPageIntoIt) {
  start();
  auto spare_ready = [&] {
    json r;
    // Up to 200 polls 30 ms apart wait for the spare op to report a view ready.
    for (int i = 0; i < 200 && r != true; ++i) {
      r = host->request({{"op", "spare"}})["ok"];
      if (r != true) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return r == true;
  };
  // Each pass takes the spare view and closes the window again, so the check at the top of the
  // next pass needs a fresh spare to have been made.
  for (const char* stored : {"data:image/png;base64,AAAA", "blob:tessera://localhost/b"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(spare_ready()) << host->errors();
    // The value is stored just before the window is made, after the spare view already exists. The
    // preview reading it back shows its page was loaded for this window, not ahead of time.
    host->eval(std::string("localStorage.setItem('tessera_preview', '") + stored +
               "'); return null");
    host->eval("return await __TESSERA__.createWindow('preview', {url: '/preview'})");
    // Straight after createWindow, no spare is ready, because the new window has taken it.
    EXPECT_EQ(host->request({{"op", "spare"}})["ok"], false) << "the window took the ready view";
    EXPECT_EQ(host->wait_loaded("preview")["uri"], "tessera://localhost/preview");
    wait_listening("preview");
    if (HasFatalFailure()) return;
    // Its page was loaded for this window: it reads what is stored now, and speaks for it.
    EXPECT_EQ(host->eval("return [__TESSERA__.label, localStorage.getItem('tessera_preview'),"
                         " document.getElementById('title').textContent]",
                         "preview"),
              json({"preview", stored, "Preview test page"}));
    EXPECT_EQ(host->eval("return await __TESSERA__.invoke('test_echo', 'p')", "preview"), "p");
    // A window built on the spare view is under the same ACL as any other window.
    EXPECT_EQ(host->eval("try { await __TESSERA__.invoke('plugin:window|set_title', {}) }"
                         " catch (e) { return e }",
                         "preview"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(web_processes(host->process().pid()), 1);
    host->request({{"op", "eval"},
                   {"window", "preview"},
                   {"script", "__TESSERA__.closeWindow(); return null"}});
    eventually("return await __TESSERA__.windows()", json({"main"}));
  }
  // The spare view goes with the program, which ends as ever.
  ASSERT_TRUE(spare_ready());
  host->request(
      {{"op", "eval"}, {"window", "main"}, {"script", "__TESSERA__.closeWindow(); return null"}});
  EXPECT_EQ(host->wait_exit(), 0);
}

// Files below `dir` other than those named in `except`.
std::vector<std::string> files_below(const fs::path& dir, const std::vector<std::string>& except) {
  std::vector<std::string> out;
  // Any error ends the walk quietly, so a missing directory gives an empty list.
  std::error_code ec;
  // Paths are given relative to dir, so a failure message shows short names. Names listed in
  // except are matched against the file name alone.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file() &&
        std::find(except.begin(), except.end(), it->path().filename()) == except.end())
      out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

TEST_F(WebView, AFirstStartCompilesNoGlShaders) {
  // Without a GPU, drawing through GL means compiling shaders in Mesa's software renderer, on
  // the first start for seconds: the pages are drawn without it.
  start();
  EXPECT_EQ(host->eval(kTwoFrames), "painted");
  host->request({{"op", "quit"}, {"code", 0}});
  EXPECT_EQ(host->wait_exit(), 0);
  // The cache folder is expected to hold no files other than ones named index.
  EXPECT_EQ(files_below(home / "cache" / "mesa_shader_cache", {"index"}),
            std::vector<std::string>{});
}

TEST(Program, WithoutADisplayItEndsWith101) {
  TempDir home;
  // headless_env is given no display, so the program cannot set up a window. The two extra
  // arguments are simply ignored.
  Process p({TESSERA_PROGRAM, "ignored", "--arguments"}, headless_env(home.path(), std::nullopt),
            home / "err.txt", false);
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 101);
  // rfind with position 0 is a prefix test: stderr must start with this text.
  EXPECT_EQ(read_text(home / "err.txt").rfind("Failed to setup app: ", 0), 0u)
      << read_text(home / "err.txt");
}

TEST(Program, ShowsItsMainWindow) {
  WebViewSlot slot;
  TempDir home;
  Xvfb x(home.path());
  Process p({TESSERA_PROGRAM}, headless_env(home.path(), x.display()), home / "err.txt", false);
  const std::string env = "export DISPLAY=" + x.display() + "; ";
  bool found = false;
  // Up to 200 tries 50 ms apart wait for a window titled exactly Tessera to exist.
  for (int i = 0; i < 200 && !found; ++i) {
    found = std::system((env + "xdotool search --name '^Tessera$' >/dev/null 2>&1").c_str()) == 0;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(found) << read_text(home / "err.txt");
  // The window "main", 1400 x 600 (GTK also makes a small leader window of the same name).
  bool sized = false;
  for (int i = 0; i < 200 && !sized; ++i) {
    // Every matching window is measured, because the leader window shares the title. The check
    // passes if any of them reports 1400x600.
    sized = std::system((env + "for w in $(xdotool search --name '^Tessera$'); do xdotool "
                               "getwindowgeometry $w; done 2>/dev/null | grep -q 1400x600")
                            .c_str()) == 0;
    if (!sized) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sized);
  // The screen shows the page once it has painted (more than the blank window's colours).
  fs::create_directories(kArtifacts);
  const std::string shot = (kArtifacts / "program.png").string();
  int colours = 0;
  // Up to 60 screenshots 250 ms apart. %k makes the convert tool print the number of distinct
  // colours, and 8 or more is taken to mean the page has painted.
  for (int i = 0; i < 60 && colours < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(std::system((env + "import -window root '" + shot + "'").c_str()), 0);
    std::unique_ptr<FILE, int (*)(FILE*)> out(
        ::popen(("convert '" + shot + "' -format %k info:").c_str(), "r"), ::pclose);
    if (out && std::fscanf(out.get(), "%d", &colours) != 1) colours = 0;
  }
  EXPECT_GE(colours, 8);
  // A 10 ms wait that returns a false value means the program is still running after all the
  // checks.
  EXPECT_FALSE(p.wait(std::chrono::milliseconds(10)));  // still running
}

}  // namespace

namespace {

using namespace shell_test;

// A real drag from another program: files dragged with the mouse from a GTK drag source onto
// the main window reach the page with their paths, and the page does not navigate.
TEST_F(WebView, FilesDroppedFromAnotherProgramReachThePage) {
  start();
  TempDir files;
  write_text(files / "a.png", "a");
  write_text(files / "dir with space/ü #1%.png", "b");
  const std::vector<std::string> paths = {(files / "a.png").string(),
                                          (files / "dir with space/ü #1%.png").string()};
  // The test host acts as a separate drag source offering the given paths. The two numbers are
  // passed to it as they stand.
  std::vector<std::string> argv = {TESSERA_TESTHOST, "--drag-source", "1450", "100"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  Process source(argv, headless_env(home.path(), x->display()), home / "source.err");
  // The source prints a line once it is up, and the test waits up to 30 s for it before moving the
  // mouse.
  ASSERT_TRUE(source.read_line(Clock::now() + std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string script = "export DISPLAY=" + x->display() +
                       "; xdotool mousemove 1500 140 && sleep 0.2 && xdotool mousedown 1";
  // The pointer is pressed at (1500, 140) and then moves 12 steps of 88 px left and 2 px up. It
  // ends at 1500 − 12·88 = 444 and 140 − 12·2 = 116, the drop position expected below.
  for (int i = 1; i <= 12; ++i)
    script += " && sleep 0.05 && xdotool mousemove " + std::to_string(1500 - i * 88) + " " +
              std::to_string(140 - i * 2);
  script += " && sleep 0.3 && xdotool mouseup 1";
  ASSERT_EQ(std::system(script.c_str()), 0);
  eventually(
      "return window.received.filter(e => e.event === 'tessera://drag-drop')"
      ".map(e => e.payload.paths)",
      json::array({paths}));
  // location.href is unchanged, so the drop did not make the page navigate to a dropped file. A
  // drag-enter was also seen before the drop.
  EXPECT_EQ(host->eval("const d = window.received.find(e => e.event === 'tessera://drag-drop');"
                       "return [d.payload.position.x, d.payload.position.y, location.href,"
                       " window.received.some(e => e.event === 'tessera://drag-enter')]"),
            json({444, 116, "tessera://localhost/index.html", true}));
}

}  // namespace
