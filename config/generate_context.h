#pragma once
// The program's fixed shell configuration.
#include "shell/context.h"

namespace tessera::config {

// Builds the complete configuration around the embedded pages. Reads no file.
shell::AppContext generate_context(const shell::AssetTable* assets);

// The embedded pages of the program (generated at build time from the front end's output).
const shell::AssetTable& product_assets();

// The updater's public key: Base64 of minisign's two-line public-key text.
inline constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjM0RDAzODBDNUI1RjE3MwpSV1J6OGJYRmdBTk5Jel"
    "RpclYyWnJVdnlkMDNiM0NCUUJoemRiM295SkM5Y3hQdjMyK1FtZmt1Nwo=";

}  // namespace tessera::config
