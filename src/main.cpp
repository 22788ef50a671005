#include <cstdio>
#include <cstring>

#include "BuildConfig.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Velkor Agent %s (build %d)\n", velkor::build::agentVersion,
                  velkor::build::buildNumber);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: velkor-agent --headless | --version\n");
  return 2;
}
