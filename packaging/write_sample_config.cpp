// Writes the sample configuration, exactly as an engine writes it on its first run, to
// the path given: the Debian package ships it as its example.

#include <cstdio>

#include "config/sample_config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_sample_config PATH\n", stderr);
    return 2;
  }
  if (auto written = quorvel::write_sample_config(argv[1]); !written) {
    std::fprintf(stderr, "write_sample_config: %s\n", written.error().text.c_str());
    return 1;
  }
  return 0;
}
