#pragma once
// The key-value store service: JSON files in the program's per-user folder.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tessera::shell {

// The text of a store file: the object as JSON indented by two spaces.
std::string store_file_text(const nlohmann::json& object);

class StoreService {
 public:
  explicit StoreService(std::string folder) : folder_(std::move(folder)) {}

  // Opens the store file `path` (relative to the folder) and gives its id; a store already
  // open under that path keeps its id and its unsaved values. A missing file is an empty store;
  // `defaults` fill the keys the file does not hold.
  Result<uint64_t> load(const std::string& path, bool auto_save, const nlohmann::json& defaults);
  // The value under `key`, or none.
  Result<std::pair<nlohmann::json, bool>> get(uint64_t rid, const std::string& key);
  Result<void> set(uint64_t rid, const std::string& key, nlohmann::json value);
  // Writes the whole store to its file: to a temporary file beside it, then renamed over it.
  Result<void> save(uint64_t rid);

  // A page call "plugin:store|COMMAND" with its arguments object.
  Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

  const std::string& folder() const { return folder_; }

 private:
  struct Store {
    std::string file;
    nlohmann::json values = nlohmann::json::object();
    bool auto_save = false;
  };
  Result<void> save_locked(const Store& store);

  std::string folder_;
  std::mutex mutex_;
  std::map<uint64_t, Store> stores_;
  uint64_t next_id_ = 1;
};

}  // namespace tessera::shell
