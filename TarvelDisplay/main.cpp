// Entry point of Tarvel Display.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tarvel Display %s\n", TARVEL_VERSION);
    return 0;
  }
  std::printf("Tarvel Display %s\n", TARVEL_VERSION);
  return 0;
}
