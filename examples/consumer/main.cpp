// Starts the engine, prints its version and ends it: the least a program on it does.
#include <cstdio>

#include "vexil.h"

int main() {
  EnableLogFile(0);
  SetWindowTitle(u"Vexil consumer");
  if (InitEngine() < 0) return 1;
  std::printf("vexil %s\n", VEXIL_VERSION_STRING);
  EndEngine();
  return 0;
}
