// Writes a benchmark configuration document of at least the given size to stdout:
//   make_doc 10240 > config.json
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "config_doc.hpp"

int main(int argc, char** argv) {
  std::size_t size = 0;
  if (argc != 2 ||
      std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), size).ec != std::errc()) {
    std::fprintf(stderr, "usage: make_doc BYTES\n");
    return 2;
  }
  std::string text = bench::makeConfigDocument(size);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
