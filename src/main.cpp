#include <cstdio>

// Placeholder entry point until the command line lands.
int main() {
  std::printf("tarnwick %s\n", TARNWICK_VERSION);
  return 0;
}
