/*
 * Builds the page side of the call bridge and checks what pages post back. make_bridge_key creates
 * the per-run key, bridge_script embeds it with the window label into the injected script, and
 * parse_bridge_message refuses any posted text that is too large, nested too deeply or missing
 * that key before it decodes the command and payload. success_envelope and failure_envelope build
 * the texts that the script's invoke reads as ok or err. Nothing here keeps state; the same key
 * string has to reach both bridge_script and parse_bridge_message.
 */
#include "shell/bridge.h"

#include <sodium.h>

#include <cstdio>

#include "json/json.h"

namespace tessera::shell {
namespace {

// The injected page script. %KEY% and %LABEL% are replaced by JSON string literals.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__TESSERA__) return;
  // The run's key never enters an object or a function that page script can replace: the
  // message text is put together here from the key and the texts of the captured originals.
  const KEY = %KEY%;
  const LABEL = %LABEL%;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessera;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const keyText = stringify(KEY);
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function invoke(cmd, args) {
    let text;
    try {
      let body;
      if (args instanceof ArrayBuffer) body = ',"bytes":"' + toBase64(new Uint8Array(args)) + '"';
      else if (ArrayBuffer.isView(args))
        body = ',"bytes":"' + toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) + '"';
      else {
        const a = stringify(args === undefined ? {} : args);
        body = a === undefined ? "" : ',"args":' + a;
      }
      text = '{"key":' + keyText + ',"cmd":' + stringify(String(cmd)) + body + "}";
    } catch (e) {
      return Promise.reject(e);
    }
    if (!post) return Promise.reject("the shell bridge is not available");
    return post(text).then((reply) => {
      const r = parse(reply);
      if (hasOwn.call(r, "err")) throw r.err;
      return r.ok;
    });
  }

  function convertFileSrc(path) {
    return "asset://localhost/" + encodeURIComponent(String(path));
  }

  async function listen(event, fn) {
    const id = await invoke("plugin:event|listen", { event: String(event) });
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, fn);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const s = listeners.get(event);
      if (s) {
        s.delete(id);
        if (s.size === 0) listeners.delete(event);
      }
      invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(() => {});
    };
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadText);
    for (const [id, fn] of Array.from(set)) {
      try {
        fn({ event, payload, id });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  const api = {
    label: LABEL,
    invoke,
    convertFileSrc,
    listen,
    emit: (event, payload) =>
      invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload }),
    emitTo: (label, event, payload) =>
      invoke("plugin:event|emit_to", {
        target: String(label), event: String(event), payload: payload === undefined ? null : payload,
      }),
    createWindow: (label, options) =>
      invoke("plugin:webview|create_webview_window", { options: Object.assign({}, options || {}, { label: String(label) }) }),
    closeWindow: (label) => invoke("plugin:window|close", label === undefined ? {} : { label: String(label) }),
    windows: () => invoke("plugin:window|get_all_windows", {}),
    channel(fn) {
      const id = nextChannel++;
      channels.set(id, fn);
      return id;
    },
    unchannel(id) { channels.delete(id); },
    __event: deliver,
    __channel(id, messageText) {
      const fn = channels.get(id);
      if (fn) fn(parse(messageText));
    },
  };
  Object.freeze(api);
  Object.defineProperty(window, "__TESSERA__", { value: api, writable: false, configurable: false });
})();
)JS";

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and cannot loop.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

}  // namespace

std::string make_bridge_key() {
  // A negative result means libsodium could not start, and the process aborts rather than build a
  // key. A repeat call returns 1, which passes.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[33];
  // The 32 hex digits plus the terminator need 33 chars.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// JSON dumps turn both values into quoted, escaped JavaScript string literals. The key is replaced
// first, so a label containing "%KEY%" is never turned into the key.
std::string bridge_script(const std::string& key, const std::string& window_label) {
  std::string s(kScript);
  replace_all(s, "%KEY%", nlohmann::json(key).dump());
  replace_all(s, "%LABEL%", nlohmann::json(window_label).dump());
  return s;
}

// One pass with no parsing. Inside a string, a backslash skips the next character, so \" does not
// end it. A closing bracket at depth 0 is ignored, so stray ones cannot drive the count below
// zero. Example with max 2: "[[[" returns true at the third "[", while ["[[["] stays at depth 1.
bool nesting_exceeds(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<BridgeMessage> parse_bridge_message(const std::string& text, const std::string& key) {
  // Both bounds are checked on the raw text before the parser builds any tree.
  if (text.size() > kMaxMessageBytes)
    return fail("bridge call refused: the message is larger than " +
                std::to_string(kMaxMessageBytes) + " bytes");
  if (nesting_exceeds(text, kMaxMessageDepth))
    return fail("bridge call refused: the message nests deeper than " +
                std::to_string(kMaxMessageDepth) + " levels");
  // The same reader as the commands' edge, so that the number classes hold ("-0" is a float).
  auto parsed = json::parse_payload(text);
  if (!parsed || !parsed->is_object()) return fail("malformed bridge message");
  nlohmann::json& msg = *parsed;
  auto k = msg.find("key");
  // The lengths are compared first, so sodium_memcmp reads key.size() bytes from both. Its time
  // does not depend on where the texts differ.
  if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>().size() != key.size() ||
      sodium_memcmp(k->get_ref<const std::string&>().data(), key.data(), key.size()) != 0)
    return fail("bridge call refused: wrong key");
  auto c = msg.find("cmd");
  if (c == msg.end() || !c->is_string()) return fail("malformed bridge message: no command");
  BridgeMessage out;
  out.cmd = c->get<std::string>();
  // The size of the raw text, not of the decoded payload.
  out.size = text.size();
  // When a message carries both "bytes" and "args", "bytes" wins.
  if (auto b = msg.find("bytes"); b != msg.end()) {
    if (!b->is_string()) return fail("malformed bridge message: bytes");
    const std::string& b64 = b->get_ref<const std::string&>();
    // Every 4 base64 characters give at most 3 bytes, and the +3 covers a length that is not a
    // multiple of 4. Eight characters reserve 9 bytes; the resize below keeps only the count
    // actually written.
    commands::RawBytes bytes(b64.size() / 4 * 3 + 3);
    size_t len = 0;
    // The padded original alphabet matches the script's btoa. With no ignore set, any whitespace
    // makes decoding fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return fail("malformed bridge message: bytes");
    bytes.resize(len);
    out.payload = std::move(bytes);
  } else if (auto a = msg.find("args"); a != msg.end()) {
    out.payload = std::move(*a);
  } else {
    // Reached when the script left out "args" because JSON.stringify gave undefined, for instance
    // for a function. Callers then still get an object.
    out.payload = nlohmann::json::object();
  }
  return out;
}

std::string success_envelope(const std::string& json_text) {
  // The text is inserted unchecked. Invalid JSON would make the page's parse throw, which rejects
  // that call's promise.
  return "{\"ok\":" + json_text + "}";
}

std::string failure_envelope(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 in strings instead of letting dump
  // throw.
  return "{\"err\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

bool is_own_origin(const std::string& uri) {
  constexpr std::string_view origin = "tessera://localhost/";
  return uri.size() >= origin.size() && uri.compare(0, origin.size(), origin) == 0;
}

}  // namespace tessera::shell
