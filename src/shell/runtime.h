#pragma once
// The asynchronous task runtime: a few worker threads that run tasks handed over by the
// commands (the file dialog). Tasks never block a worker while they wait for the user.
#include <functional>

namespace tessera::shell {

// Queues a task on the runtime; the first call starts the workers.
void run_task(std::function<void()> task);

}  // namespace tessera::shell
