#pragma once

namespace tessera {

// Builds the desktop application and runs it; on the normal path the process ends inside.
void run();

}  // namespace tessera
