// The second process of the perch record's concurrency test: runs the
// "child" load on the perch until the parent's whole-record writer is done.
// Exit status 0 when every call succeeded.
#include <cstdio>

#include "info_hammer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kiv-store-info-hammer PERCH MARKER\n", stderr);
    return 2;
  }
  const int failures = kiv::store::hammer::run(argv[1], argv[2], "child");
  if (failures != 0) std::fprintf(stderr, "%d setter calls failed\n", failures);
  return failures == 0 ? 0 : 1;
}
