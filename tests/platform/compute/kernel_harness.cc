/*
 * Runs one compute kernel at a chosen SIMD tier and checks its output against a Python script. A
 * test fills guarded buffers, dispatches through one of the run functions, which return an empty
 * string on success, and reads the result back. It then hands the same inputs to a Reference,
 * which exchanges .npy files with the script through a temporary folder. The order matters: add
 * arrays and parameters first, then run, then ask for expected arrays. The comparison functions
 * return assertion results that list the first few mismatches.
 */
#include "tests/platform/compute/kernel_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/child_process.h"

namespace compute_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr std::chrono::milliseconds kReferenceTimeLimit{120000};
constexpr size_t kMaxReportedMismatches = 5;

// Returns an empty string on failure. Reference keeps that until run() reports it, and its
// destructor then has nothing to delete. An empty TMPDIR counts as unset.
std::string make_temp_folder() {
  const char* root = std::getenv("TMPDIR");
  std::string pattern = std::string(root && *root ? root : "/tmp") + "/compute-ref-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable copy with a
  // terminating zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return {};
  return buffer.data();
}

// A double holds every value of these types exactly, so one comparison path serves them all. The
// bytes are copied out because nothing here ensures that they are aligned for the wider type.
double expected_value(const NpyArray& array, size_t i) {
  if (array.dtype == "<f8") {
    double v;
    std::memcpy(&v, array.bytes.data() + 8 * i, 8);
    return v;
  }
  if (array.dtype == "<f4") {
    float v;
    std::memcpy(&v, array.bytes.data() + 4 * i, 4);
    return v;
  }
  if (array.dtype == "<f2") {
    pc::half_bits h;
    std::memcpy(&h, array.bytes.data() + 2 * i, 2);
    return pc::half_to_float(h);
  }
  if (array.dtype == "<i4") {
    int32_t v;
    std::memcpy(&v, array.bytes.data() + 4 * i, 4);
    return v;
  }
  if (array.dtype == "|i1") return double(int8_t(array.bytes[i]));
  // Any dtype not handled above is read as unsigned bytes.
  return double(array.bytes[i]);
}

}  // namespace

// Only the guard behind the payload gets a known pattern. The payload is left for the caller to
// fill.
GuardedBuffer GuardedBuffer::make(size_t payload) {
  GuardedBuffer b;
  b.payload = payload;
  b.buffer = pc::Buffer::allocate(payload + kGuardBytes).value();
  std::memset(b.data() + payload, kGuardPattern, kGuardBytes);
  return b;
}

// Places the bytes so that they end right before an inaccessible page. A kernel that reads even
// one byte too far then faults instead of quietly getting a neighbour's data.
PageEndBuffer page_end_buffer_of(const std::vector<uint8_t>& bytes) {
  // Rounds up to whole buffer pages, with one page as the minimum so that empty input still gets a
  // mapping.
  const size_t region =
      std::max<size_t>(1, (bytes.size() + pc::kPageBytes - 1) / pc::kPageBytes) * pc::kPageBytes;
  const size_t guard = size_t(sysconf(_SC_PAGESIZE));
  // Room to align the start to a buffer page, then the region, then the guard page.
  const size_t mapped = region + pc::kPageBytes + guard;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mapping, MAP_FAILED);
  auto at = reinterpret_cast<uintptr_t>(mapping);
  // mmap aligns only to the system page, so the start is moved up to the next buffer page. That
  // skips less than kPageBytes, which the extra page in the mapping covers.
  auto* base =
      reinterpret_cast<uint8_t*>((at + pc::kPageBytes - 1) / pc::kPageBytes * pc::kPageBytes);
  EXPECT_EQ(mprotect(base + region, guard, PROT_NONE), 0);
  PageEndBuffer b;
  // The data sits at the end of the region, so callers have to bind the buffer at this offset and
  // not at 0. The offset is only as aligned as the byte count allows.
  b.offset = region - bytes.size();
  std::memcpy(base + b.offset, bytes.data(), bytes.size());
  // The release function captures the original mapping and its full length, because the buffer's
  // own pointer may lie past the start and does not cover the guard page.
  b.buffer = pc::Buffer::wrap_no_copy(base, region, pc::Access::kReadOnly,
                                      [mapping, mapped](void*, size_t) { munmap(mapping, mapped); })
                 .value();
  return b;
}

testing::AssertionResult GuardedBuffer::guard_intact(const std::string& what) const {
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (data()[payload + i] != kGuardPattern)
      return testing::AssertionFailure()
             << what << ": guard byte " << i << " after the " << payload << "-byte output changed";
  }
  return testing::AssertionSuccess();
}

// Compares as doubles, so the reference may be more precise than fp16. Different lengths fail at
// once, before any value is read.
testing::AssertionResult halves_match(const std::vector<pc::half_bits>& got,
                                      const NpyArray& expected, const Tolerance& tolerance) {
  if (got.size() != expected.count())
    return testing::AssertionFailure()
           << "got " << got.size() << " values, reference has " << expected.count();
  size_t bad = 0;
  double worst = 0;
  testing::AssertionResult failure = testing::AssertionFailure();
  for (size_t i = 0; i < got.size(); ++i) {
    double g = pc::half_to_float(got[i]), e = expected_value(expected, i);
    bool ok;
    // A NaN matches only a NaN, whatever its sign or payload.
    if (std::isnan(e) || std::isnan(g)) {
      ok = std::isnan(e) && std::isnan(g);
    } else if (std::isinf(e) || std::isinf(g)) {
      // A finite reference beyond the fp16 range rounds to infinity.
      double limit = 65520.0;
      // An infinity needs the same sign as the reference. Got +inf passes for a reference of 70000
      // but not for 65519, which still rounds to a finite half. A finite result for an infinite
      // reference fails.
      ok = (std::isinf(g) && std::isinf(e) && std::signbit(g) == std::signbit(e)) ||
           (std::isinf(g) && std::fabs(e) >= limit && std::signbit(g) == std::signbit(e));
    } else {
      double error = std::fabs(g - e);
      // The absolute part carries references near zero, where the relative part shrinks to
      // nothing.
      ok = error <= tolerance.absolute + tolerance.relative * std::fabs(e);
      worst = std::max(worst, error);
    }
    // The counter rises on every mismatch, while only the first few are written to the message.
    if (!ok && bad++ < kMaxReportedMismatches)
      failure << "\n  [" << i << "] got " << g << ", reference " << e;
  }
  if (bad == 0) return testing::AssertionSuccess();
  return failure << "\n  " << bad << " of " << got.size() << " values outside relative "
                 << tolerance.relative << " + absolute " << tolerance.absolute << " ("
                 << tolerance.reason << ")";
}

testing::AssertionResult ints_match(const std::vector<int32_t>& got, const NpyArray& expected,
                                    int32_t slack) {
  if (got.size() != expected.count())
    return testing::AssertionFailure()
           << "got " << got.size() << " values, reference has " << expected.count();
  size_t bad = 0;
  testing::AssertionResult failure = testing::AssertionFailure();
  for (size_t i = 0; i < got.size(); ++i) {
    double e = expected_value(expected, i);
    // The difference is taken in double, where two int32 values of opposite sign cannot overflow.
    if (std::fabs(double(got[i]) - e) > slack && bad++ < kMaxReportedMismatches)
      failure << "\n  [" << i << "] got " << got[i] << ", reference " << e;
  }
  if (bad == 0) return testing::AssertionSuccess();
  return failure << "\n  " << bad << " of " << got.size() << " differ by more than " << slack;
}

// Draws from the caller's generator, so the data depends on the order of calls in a test. Moving
// one call changes all later inputs.
std::vector<pc::half_bits> random_halves(std::mt19937& rng, size_t count, float low, float high) {
  std::uniform_real_distribution<float> dist(low, high);
  std::vector<pc::half_bits> out(count);
  for (auto& h : out) h = pc::float_to_half(dist(rng));
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t count) {
  // The distribution is over int because the standard does not allow uint8_t as its type.
  std::uniform_int_distribution<int> dist(0, 255);
  std::vector<uint8_t> out(count);
  for (auto& b : out) b = uint8_t(dist(rng));
  return out;
}

// Copies the first count values. The count is not checked against the payload, so the caller has
// to stay within it.
std::vector<pc::half_bits> read_halves(const GuardedBuffer& buffer, size_t count) {
  std::vector<pc::half_bits> out(count);
  std::memcpy(out.data(), buffer.data(), count * 2);
  return out;
}

std::vector<int32_t> read_ints(const GuardedBuffer& buffer, size_t count) {
  std::vector<int32_t> out(count);
  std::memcpy(out.data(), buffer.data(), count * 4);
  return out;
}

// The bytes are copied as they lie in memory and labelled little-endian, which relies on a
// little-endian host. The product of the shape has to equal the number of values.
NpyArray npy_halves(const std::vector<pc::half_bits>& values, std::vector<int64_t> shape) {
  NpyArray a{"<f2", std::move(shape), {}};
  a.bytes.resize(values.size() * 2);
  std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
  return a;
}

NpyArray npy_ints(const std::vector<int32_t>& values, std::vector<int64_t> shape) {
  NpyArray a{"<i4", std::move(shape), {}};
  a.bytes.resize(values.size() * 4);
  std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
  return a;
}

// The sign changes only the dtype label. The bytes stay the same, and 0xff then reads as -1
// instead of 255.
NpyArray npy_bytes(const std::vector<uint8_t>& values, std::vector<int64_t> shape, bool is_signed) {
  return NpyArray{is_signed ? "|i1" : "|u1", std::move(shape), values};
}

Reference::Reference(std::string family)
    : family_(std::move(family)), folder_(make_temp_folder()) {}

// The error code overload keeps a failed cleanup from throwing out of a destructor.
Reference::~Reference() {
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// The name becomes the file name the script looks for. A failed write marks the test as failed but
// does not stop it here.
void Reference::add(const std::string& name, const NpyArray& array) {
  auto written = write_npy(folder_ + "/" + name + ".npy", array);
  if (!written) ADD_FAILURE() << written.error().describe();
}

// Writes the parameters, runs the family's script on the folder and loads every expected_ file it
// left there.
testing::AssertionResult Reference::run() {
  if (folder_.empty()) return testing::AssertionFailure() << "no temporary folder";
  {
    // The inner block closes the stream, so the parameters are on disk before the script starts.
    std::ofstream out(folder_ + "/params.json");
    out << params_.dump();
  }
  if (::access(kPython, X_OK) != 0)
    return testing::AssertionFailure() << kPython << " is missing (python3 with numpy is needed)";
  base::SpawnOptions options;
  options.argv = {kPython, std::string(LC_COMPUTE_REFERENCE_DIR) + "/" + family_ + ".py", folder_};
  // Captured so that a Python traceback appears in the assertion message.
  options.pipe_stderr = true;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return testing::AssertionFailure() << child.error().describe();
  auto output = child->read_all_and_wait(kReferenceTimeLimit);
  if (!output) return testing::AssertionFailure() << output.error().describe();
  if (!output->status.success())
    return testing::AssertionFailure() << family_ << ".py failed:\n" << output->err << output->out;
  expected_.clear();
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    std::string name = entry.path().filename().string();
    const std::string prefix = "expected_", suffix = ".npy";
    // Skips the inputs and parameters that share the folder. The length test makes sure that a
    // name is left: expected_out.npy yields 16 - 9 - 4 = 3 characters, "out".
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + suffix.size()) continue;
    auto array = read_npy(entry.path().string());
    if (!array) return testing::AssertionFailure() << array.error().describe();
    expected_[name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())] = *array;
  }
  return testing::AssertionSuccess();
}

const NpyArray& Reference::expected(const std::string& name) const {
  // A missing array is reported as a failure, and this empty one is returned so that the caller
  // still has a valid reference to compare against.
  static const NpyArray kEmpty;
  auto it = expected_.find(name);
  if (it == expected_.end()) {
    ADD_FAILURE() << family_ << ".py wrote no expected_" << name << ".npy";
    return kEmpty;
  }
  return it->second;
}

std::string tier_mode_name(TierMode mode) {
  switch (mode) {
    case TierMode::kGeneric:
      return "generic";
    case TierMode::kAvx2:
      return "avx2";
    case TierMode::kAvx512:
      return "avx512";
    case TierMode::kNative:
      return "native";
  }
  return "native";
}

// The current settings are saved before the body changes them. They are not tied to this object,
// so a scope has to live as long as the kernels it is meant for.
TierScope::TierScope(TierMode mode)
    : previous_(pc::generic_kernels_forced()), previous_ceiling_(pc::simd_tier_ceiling()) {
  pc::force_generic_kernels(mode == TierMode::kGeneric);
  switch (mode) {
    case TierMode::kAvx2:
      pc::limit_simd_tier(pc::SimdTier::kAvx2F16c);
      break;
    case TierMode::kAvx512:
      pc::limit_simd_tier(pc::SimdTier::kAvx512);
      break;
    // Both modes lift the ceiling to the top tier, so a lower one left from outside cannot narrow
    // a native run. For the generic mode the flag set above makes the difference.
    case TierMode::kGeneric:
    case TierMode::kNative:
      pc::limit_simd_tier(pc::SimdTier::kAvx512Vnni);
      break;
  }
}

// Puts back what was in force before, so nested scopes unwind correctly when they end in reverse
// order.
TierScope::~TierScope() {
  pc::force_generic_kernels(previous_);
  pc::limit_simd_tier(previous_ceiling_);
}

namespace {

// Encodes one command buffer, commits it and waits, so the caller can read its buffers as soon as
// this returns. The result is empty on success and otherwise the message of the error.
std::string run_encoded(const std::string& kernel,
                        const std::function<void(pc::ComputeEncoder&)>& bind,
                        const std::function<void(pc::ComputeEncoder&)>& dispatch) {
  auto device = pc::Device::system_default();
  // Created on the first call and then shared by all later ones in the process.
  static const auto queue = device->make_command_queue();
  auto pipeline = device->default_library()->make_pipeline(kernel);
  // An unknown kernel name ends here as an ordinary error text, before anything is encoded.
  if (!pipeline) return pipeline.error().describe();
  auto command_buffer = queue->make_command_buffer();
  auto encoder = command_buffer->make_compute_encoder();
  encoder->set_pipeline(*pipeline);
  // Arguments go in after the pipeline and before the dispatch that uses them.
  bind(*encoder);
  dispatch(*encoder);
  encoder->end_encoding();
  command_buffer->commit();
  command_buffer->wait_until_completed();
  if (auto error = command_buffer->error()) return error->message;
  return {};
}

}  // namespace

// groups counts threadgroups, so {1, 4, 1} with {32, 8, 1} starts four groups of 256 threads.
std::string run_kernel(const std::string& kernel,
                       const std::function<void(pc::ComputeEncoder&)>& bind, pc::Size3 groups,
                       pc::Size3 threads_per_group) {
  return run_encoded(kernel, bind, [&](pc::ComputeEncoder& e) {
    e.dispatch_threadgroups(groups, threads_per_group);
  });
}

// threads is the size of the whole grid and need not be a multiple of the group size.
std::string run_kernel_threads(const std::string& kernel,
                               const std::function<void(pc::ComputeEncoder&)>& bind,
                               pc::Size3 threads, pc::Size3 threads_per_group) {
  return run_encoded(
      kernel, bind, [&](pc::ComputeEncoder& e) { e.dispatch_threads(threads, threads_per_group); });
}

// The callback does its own binding and dispatching, so one encoder can carry several dispatches.
// The separate dispatch step is left empty.
std::string run_kernel_dispatches(const std::string& kernel,
                                  const std::function<void(pc::ComputeEncoder&)>& encode) {
  return run_encoded(kernel, encode, [](pc::ComputeEncoder&) {});
}

}  // namespace compute_test
