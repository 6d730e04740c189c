// Resident memory of the process, from the kernel's per-process memory summary.
#include <unistd.h>

#include <fstream>

#include "engine/viza/audio_dsp.h"

namespace AudioDSP {

namespace {
constexpr double kBytesPerMiB = 1048576.0;
constexpr const char* kStatmPath = "/proc/self/statm";
}  // namespace

double currentResidentMemoryMB() {
  std::ifstream statm(kStatmPath);
  uint64_t totalPages = 0;
  uint64_t residentPages = 0;
  if (!(statm >> totalPages >> residentPages)) return 0.0;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return 0.0;
  return static_cast<double>(residentPages) * static_cast<double>(pageSize) / kBytesPerMiB;
}

}  // namespace AudioDSP
