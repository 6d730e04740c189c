// Build step: writes the kernel name list that ships beside the executables.
#include <cstdio>
#include <string>

#include "base/atomic_file.h"
#include "platform/compute/kernel_library.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::string text = platform::compute::KernelLibrary::builtin_list_text();
  auto written = base::write_file_atomic(argv[1], text);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().describe().c_str());
    return 1;
  }
  return 0;
}
