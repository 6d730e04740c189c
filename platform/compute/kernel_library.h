// The kernels that can be called by name. The built-in library holds every kernel of this
// program. A kernel list file (shipped beside the executable as kKernelListFileName) restricts
// the library to the names it lists; it carries names only, never code.
//
// List file format (UTF-8 text, lines ending in "\n"):
//   line 1: "korv-kernel-list <version>" with version kKernelListFormatVersion
//   then one kernel name per line; empty lines and lines starting with "#" are skipped.
// Thread-safe: a library is immutable once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/compute/kernel_ids.h"

namespace platform::compute {

inline constexpr std::string_view kKernelListFileName = "KorvInfinityKernels.metallib";
inline constexpr std::string_view kKernelListMagic = "korv-kernel-list";
inline constexpr int kKernelListFormatVersion = 1;
inline constexpr size_t kKernelListMaxBytes = 1 << 20;  // far above any real list

// A kernel ready to dispatch. Cheap to copy.
class Pipeline {
 public:
  explicit Pipeline(KernelId kernel) : kernel_(kernel) {}
  KernelId kernel() const { return kernel_; }
  std::string_view name() const { return kernel_name(kernel_); }

 private:
  KernelId kernel_;
};

class KernelLibrary {
 public:
  // Every kernel built into this program.
  static std::shared_ptr<const KernelLibrary> builtin();
  // Reads a kernel list file. Fails: the read's error as it is (domain "os", also for a file
  // above kKernelListMaxBytes); kLibraryFormat for a first line that is not the magic with
  // this version, or a line that is not a kernel name; kMissingKernel (-3, "커널 누락: " + name)
  // for a listed name this program does not provide.
  static base::Result<std::shared_ptr<const KernelLibrary>> load_file(const std::string& path);
  // The list file text naming every built-in kernel (what the build writes).
  static std::string builtin_list_text();

  bool has_kernel(std::string_view name) const;
  // Fails: kMissingKernel (-3, "커널 누락: " + name) when the library does not list `name`.
  base::Result<Pipeline> make_pipeline(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  // The file it was read from, or "built-in".
  const std::string& origin() const { return origin_; }

  KernelLibrary(std::vector<std::string> names, std::string origin);

 private:
  std::vector<std::string> names_;
  std::string origin_;
};

}  // namespace platform::compute
