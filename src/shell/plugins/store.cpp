/*
 * Keeps the pages' open key-value stores in memory, each a JSON object tied to one file in
 * folder_, under an id handed out by load. call checks a page's arguments and dispatches to load,
 * get, set and save. Those hold mutex_ for the whole operation, so calls from several threads see
 * each store whole. A file is read once, at the first load of its name. After that, only set
 * changes the values, and only save, or set on an auto-save store, writes them back through
 * save_locked.
 */
#include "shell/plugins/store.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "shell/bridge.h"

namespace tessera::shell {
namespace fs = std::filesystem;
namespace {

// Code 2, for example, gives the system's text for it followed by " (os error 2)".
std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A store is one file directly in the program's folder, named by a plain file name: no
// separator of either kind (so no trailing "/" that would make the name a folder), no "." or
// "..", no NUL, at most 255 bytes.
Result<fs::path> store_path(const std::string& folder, const std::string& path) {
  if (path.empty()) return fail("store path is empty");
  // The view is built with length 3 so that NUL is one of the searched characters; a view made
  // from the bare literal would end before it.
  if (path == "." || path == ".." || path.size() > 255 ||
      path.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("store path must be a plain file name in the program's folder: " + path);
  return fs::path(folder) / path;
}

Result<uint64_t> read_rid(const nlohmann::json& args) {
  // Arguments that are not an object, or that lack an unsigned rid, all fail with one message.
  auto it = args.is_object() ? args.find("rid") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_unsigned())
    return fail("store call without a valid rid");
  return it->get<uint64_t>();
}

Result<std::string> read_string(const nlohmann::json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return fail(std::string("store call without a text `") + key + "`");
  return it->get<std::string>();
}

}  // namespace

std::string store_file_text(const nlohmann::json& object) {
  // Invalid UTF-8 in strings is replaced instead of throwing, so a save does not fail on such
  // text.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<uint64_t> StoreService::load(const std::string& path, bool auto_save,
                                    const nlohmann::json& defaults) {
  auto file = store_path(folder_, path);
  if (!file) return fail(file.error());
  std::lock_guard lock(mutex_);
  // The same file name yields the same id, with its values as held in memory, not reread.
  for (auto& [id, s] : stores_)
    if (s.file == file->string()) return id;

  Store store;
  store.file = file->string();
  store.auto_save = auto_save;
  std::error_code exists_ec;
  // An error while checking counts as a missing file, so the store starts empty.
  const bool exists = fs::exists(*file, exists_ec);
  std::ifstream in;
  if (exists) {
    in.open(*file, std::ios::binary);
    if (!in) return fail("failed to read store " + path + ": " + os_error(errno));
  }
  if (exists) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Values are copied and written recursively: a file nested past the bridge's bound is
    // refused like a page message would be.
    if (nesting_exceeds(text, kMaxMessageDepth))
      return fail("failed to read store " + path + ": the file nests too deeply");
    // Parsing without exceptions marks bad text as discarded instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      return fail("failed to read store " + path + ": the file is not a JSON object");
    store.values = std::move(parsed);
  }
  // Defaults only fill absent keys: file {"a":1} with defaults {"a":0,"b":2} gives {"a":1,"b":2}.
  // They reach the file only at the next save.
  if (defaults.is_object())
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
      if (!store.values.contains(it.key())) store.values[it.key()] = it.value();
  // A failed load takes no id, and ids are never reused.
  uint64_t id = next_id_++;
  stores_.emplace(id, std::move(store));
  return id;
}

Result<std::pair<nlohmann::json, bool>> StoreService::get(uint64_t rid, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(rid);
  if (it == stores_.end()) return fail("store not found");
  auto v = it->second.values.find(key);
  // The flag tells a missing key apart from one that holds null.
  if (v == it->second.values.end()) return std::pair{nlohmann::json(nullptr), false};
  return std::pair{*v, true};
}

Result<void> StoreService::set(uint64_t rid, const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(rid);
  if (it == stores_.end()) return fail("store not found");
  it->second.values[key] = std::move(value);
  // An auto-save store writes the whole file on each set. When that write fails, the new value
  // stays in memory and the error is returned.
  if (it->second.auto_save) return save_locked(it->second);
  return {};
}

Result<void> StoreService::save(uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(rid);
  if (it == stores_.end()) return fail("store not found");
  return save_locked(it->second);
}

Result<void> StoreService::save_locked(const Store& store) {
  // The folder is the program's own; the file replaces the old one only once it is complete.
  if (auto r = platform::create_dir_all(folder_); !r)
    return fail("failed to save store: " + r.error());
  const std::string text = store_file_text(store.values);
  auto r = platform::write_file_atomic(
      store.file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!r) return fail("failed to save store: " + r.error());
  return {};
}

Result<nlohmann::json> StoreService::call(std::string_view command, const nlohmann::json& args) {
  if (command == "load") {
    auto path = read_string(args, "path");
    if (!path) return fail(path.error());
    bool auto_save = false;
    // Auto-save is on for true or any positive number, such as 1; false, 0, a string or no entry
    // leave it off.
    if (auto a = args.find("autoSave"); a != args.end())
      auto_save = (a->is_boolean() && a->get<bool>()) || (a->is_number() && a->get<double>() > 0);
    nlohmann::json defaults = nlohmann::json::object();
    if (auto d = args.find("defaults"); d != args.end() && d->is_object()) defaults = *d;
    auto id = load(*path, auto_save, defaults);
    if (!id) return fail(id.error());
    return nlohmann::json(*id);
  }
  auto rid = read_rid(args);
  if (!rid) return fail(rid.error());
  if (command == "get") {
    auto key = read_string(args, "key");
    if (!key) return fail(key.error());
    auto v = get(*rid, *key);
    if (!v) return fail(v.error());
    // The page receives [value, found].
    return nlohmann::json::array({v->first, v->second});
  }
  if (command == "set") {
    auto key = read_string(args, "key");
    if (!key) return fail(key.error());
    // A set without "value" stores null.
    auto value = args.contains("value") ? args.at("value") : nlohmann::json(nullptr);
    auto r = set(*rid, *key, std::move(value));
    if (!r) return fail(r.error());
    return nlohmann::json(nullptr);
  }
  if (command == "save") {
    auto r = save(*rid);
    if (!r) return fail(r.error());
    return nlohmann::json(nullptr);
  }
  return fail("Command plugin:store|" + std::string(command) + " not found");
}

}  // namespace tessera::shell
