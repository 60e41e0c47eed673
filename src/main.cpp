// Tessera: the desktop program. It reads no argument and no environment variable of its own.
#include "app.h"

int main() {
  tessera::run();
  return 0;
}
