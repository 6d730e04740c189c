/*
 * Loads the engine from generated model folders and checks what init reports, allocates and
 * refuses. Kernel pipelines come before the folder is read, so the kernel list failures need no
 * model in it. The tests share loadEngine, which returns the result together with the lines logged
 * during the load. Later tests compare the engine's buffers with its own tables, measure process
 * memory around the mapping of the weights, and run one load in a child process without write
 * access.
 */
#include "engine/model/qwen_on_device_asr.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/compute/half.h"
#include "platform/compute/kernel_ids.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

struct Loaded {
  base::Result<std::shared_ptr<QwenOnDeviceASR>> engine;
  std::vector<std::string> lines;
};

Loaded loadEngine(const std::string& dir, std::optional<std::string> library = std::nullopt,
                  bool int8 = false) {
  // Result needs a value before init can run, so it starts as a blank error that the assignment
  // below replaces.
  Loaded out{std::unexpected(base::Error{}), {}};
  QwenOnDeviceASR::Options options;
  options.log = [&out](std::string_view line) { out.lines.emplace_back(line); };
  out.engine = QwenOnDeviceASR::init(dir, library, int8, options);
  return out;
}

// Anonymous resident memory of this process, or -1 if the line is absent. Pages backed by a mapped
// file are not part of this figure, which lets a test tell a mapping from a copy.
long rssAnonKilobytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is eight characters long; stol skips the blanks after it and stops before the
    // unit.
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Builds a header line and then one kernel name a line, leaving one out. A name that is not in
// kKernelNames leaves the list complete.
std::string kernelListWithout(std::string_view missing) {
  std::string text = "korv-kernel-list 1\n";
  for (std::string_view name : platform::compute::kKernelNames) {
    if (name != missing) text += std::string(name) + "\n";
  }
  return text;
}

TEST(QwenOnDeviceASR, LibraryWithoutAKernelFailsWithItsName) {
  test_support::ScratchFolder folder("kernels");
  // The folder is never read: the pipelines come first.
  for (std::string_view missing : {std::string_view("qwen_layer_norm_896"),
                                   std::string_view("korv_infinity_argmax_rep_penalty"),
                                   std::string_view("qwen_conv2d_s2_k3_gelu")}) {
    SCOPED_TRACE(missing);
    const std::string list = folder.file("KorvInfinityKernels.metallib");
    // The temporary stream closes at the end of this statement, so the list is written out before
    // the load opens it; trunc clears the list of the previous pass.
    std::ofstream(list, std::ios::trunc) << kernelListWithout(missing);
    Loaded loaded = loadEngine(folder.path(), list);
    ASSERT_FALSE(loaded.engine);
    EXPECT_EQ(loaded.engine.error().domain, "QwenOnDeviceASR");
    EXPECT_EQ(loaded.engine.error().code, -3);
    EXPECT_EQ(loaded.engine.error().message, "커널 누락: " + std::string(missing));
    // A successful load logs one summary line; a failure at this stage must come before it.
    EXPECT_TRUE(loaded.lines.empty());
  }
}

TEST(QwenOnDeviceASR, LibraryFileErrorsPassThrough) {
  test_support::ScratchFolder folder("library");
  // Both failures keep the domain of the layer that found them, os for an absent file and compute
  // for one that does not parse, instead of becoming a QwenOnDeviceASR error.
  Loaded absent = loadEngine(folder.path(), folder.file("absent.metallib"));
  ASSERT_FALSE(absent.engine);
  EXPECT_EQ(absent.engine.error().domain, "os");
  const std::string bad = folder.file("bad.metallib");
  std::ofstream(bad) << "not a kernel list\n";
  Loaded malformed = loadEngine(folder.path(), bad);
  ASSERT_FALSE(malformed.engine);
  EXPECT_EQ(malformed.engine.error().domain, "compute");
}

TEST(QwenOnDeviceASR, LoadsAGeneratedFolderWithTheKernelListFile) {
  test_support::ScratchFolder folder("engine06");
  ASSERT_TRUE(test_support::makeModelFolder({"--out", folder.path(), "--size", "0.6B"}));
  const std::string list = folder.file("KorvInfinityKernels.metallib");
  std::ofstream(list) << platform::compute::KernelLibrary::builtin_list_text();
  Loaded loaded = loadEngine(folder.path(), list);
  ASSERT_TRUE(loaded.engine) << loaded.engine.error().describe();
  const auto& engine = **loaded.engine;
  EXPECT_TRUE(engine.is06B());
  EXPECT_EQ(engine.modelDir(), folder.path());
  EXPECT_FALSE(engine.isForcedAlignerLoaded());
  EXPECT_FALSE(engine.useInt8KVCache());
  ASSERT_EQ(loaded.lines.size(), 1u);
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the line free to change.
  EXPECT_EQ(
      loaded.lines[0].rfind("QwenOnDeviceASR: arch=0.6B enc=18L×896 (8b/G64) dec=28L×1024", 0), 0u)
      << loaded.lines[0];
}

TEST(QwenOnDeviceASR, BuffersHaveTheirSizesAndContents) {
  test_support::ScratchFolder folder("buffers");
  auto made = test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "0.6B", "--active-count", "30000"});
  ASSERT_TRUE(made) << made.error().describe();
  Loaded loaded = loadEngine(folder.path());
  ASSERT_TRUE(loaded.engine) << loaded.engine.error().describe();
  const auto& engine = **loaded.engine;
  const EngineBuffers& b = engine.buffers();
  const size_t active = engine.activeIds().size();
  ASSERT_EQ(active, made->at("active_count").get<size_t>());
  struct Size {
    const char* name;
    const BufferPtr& buffer;
    size_t bytes;
  };
  // Sizes are in bytes. Those tied to a table can be derived: 22 extra rows of 1024 two-byte
  // halves are 45056, their ids are 22 * 4 = 88, and the row map has four bytes for each of 151936
  // ids.
  const Size sizes[] = {
      {"melChunkBuf", b.melChunkBuf, 409600},
      {"conv1Buf", b.conv1Buf, 49152000},
      {"conv2Buf", b.conv2Buf, 12288000},
      {"conv3Buf", b.conv3Buf, 3194880},
      {"convFlatBuf", b.convFlatBuf, 3194880},
      {"convOutBuf", b.convOutBuf, 425984},
      {"cachedConvOutBuf", b.cachedConvOutBuf, 425984},
      {"encQBuf", b.encQBuf, 491520},
      {"encFfnBuf", b.encFfnBuf, 1966080},
      {"audioFeatsBuf", b.audioFeatsBuf, 983040},
      {"cachedAudioFeatsBuf", b.cachedAudioFeatsBuf, 983040},
      {"decHiddenBuf", b.decHiddenBuf, 2097152},
      {"decQKVBuf", b.decQKVBuf, 4194304},
      {"decGateUpBuf", b.decGateUpBuf, 12582912},
      {"decSwiGLUBuf", b.decSwiGLUBuf, 6291456},
      {"decLastNormBuf", b.decLastNormBuf, 393216},
      {"decLogitsBuf", b.decLogitsBuf, 30002 * 96 * 2},
      {"tokenIdsBuf", b.tokenIdsBuf, 2048},
      {"activeIdsBuf", b.activeIdsBuf, 4 * active},
      {"extraHangulWBuf", b.extraHangulWBuf, 2 * 22 * 1024},
      {"extraHangulIdsBuf", b.extraHangulIdsBuf, 88},
      {"recentTokenIdsBuf", b.recentTokenIdsBuf, 256},
      {"argmaxOutBuf", b.argmaxOutBuf, 1024},
      {"embedRowMapBuf", b.embedRowMapBuf, 4 * 151936},
      {"faTsNormBuf", b.faTsNormBuf, 262144},
      {"faTsLogitsBuf", b.faTsLogitsBuf, 1280000},
      {"dummyZeroBuf", b.dummyZeroBuf, 256},
  };
  for (const Size& s : sizes) {
    ASSERT_TRUE(s.buffer) << s.name;
    EXPECT_EQ(s.buffer->length(), s.bytes) << s.name;
  }
  // The load used int8 = false, yet the Q8 lists must be allocated too: 28 layers each, at half
  // the bytes of the plain caches. The expected size is chosen by the address of the list.
  for (const auto* list : {&b.kCacheBufs, &b.vCacheBufs, &b.kCacheQ8Bufs, &b.vCacheQ8Bufs,
                           &b.kScaleBufs, &b.vScaleBufs}) {
    ASSERT_EQ(list->size(), 28u);
    const size_t expected = list == &b.kCacheBufs || list == &b.vCacheBufs       ? 1048576
                            : list == &b.kCacheQ8Bufs || list == &b.vCacheQ8Bufs ? 524288
                                                                                 : 8192;
    for (const BufferPtr& layer : *list) EXPECT_EQ(layer->length(), expected);
  }
  EXPECT_EQ(std::memcmp(b.activeIdsBuf->contents(), engine.activeIds().data(), 4 * active), 0);
  EXPECT_EQ(std::memcmp(b.embedRowMapBuf->contents(), engine.embedRowMap().data(), 4 * 151936), 0);
  const auto* ids = b.extraHangulIdsBuf->as<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 22),
            std::vector<int32_t>(kExtraHangulIds.begin(), kExtraHangulIds.end()));
  const auto* halves = b.extraHangulWBuf->as<platform::compute::half_bits>();
  const auto& weights = engine.extraHangulWeights();
  ASSERT_EQ(weights.size(), 22u * 1024);
  for (size_t i = 0; i < weights.size(); ++i) {
    // Compares bit patterns: the buffer must hold exactly what float_to_half gives, so no
    // tolerance is needed.
    ASSERT_EQ(halves[i], platform::compute::float_to_half(weights[i])) << i;
  }
  const auto* zeros = b.dummyZeroBuf->as<uint8_t>();
  EXPECT_EQ(std::count(zeros, zeros + 256, 0), 256);
}

TEST(QwenOnDeviceASR, LargeFolderWeightsAreWrappedNotCopied) {
  test_support::ScratchFolder folder("engine17");
  ASSERT_TRUE(test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "1.7B", "--random-layers", "0,27"}));
  const long before = rssAnonKilobytes();
  Loaded loaded = loadEngine(folder.path());
  ASSERT_TRUE(loaded.engine) << loaded.engine.error().describe();
  const auto& engine = **loaded.engine;
  EXPECT_FALSE(engine.is06B());
  const BufferPtr& weights = engine.weightsBuffer();
  ASSERT_TRUE(weights);
  EXPECT_TRUE(weights->wraps_external_memory());
  EXPECT_FALSE(weights->writable());
  EXPECT_EQ(weights->contents(), engine.mmapPtr());
  EXPECT_EQ(static_cast<int64_t>(weights->length()), engine.mmapLen());
  EXPECT_GE(engine.mmapFd(), 0);
  // Above 1 GiB, the limit of a quarter used below is over 256 MiB, more than the work buffers
  // need. With a much smaller file their memory alone could exceed the limit.
  ASSERT_GT(engine.mmapLen(), int64_t{1} << 30);
  // Every weight page read through the buffer comes from the file.
  uint64_t sum = 0;
  // One byte in each 4096 brings the whole mapping into memory. Were the weights a private copy,
  // they would count as anonymous memory in the figure taken next.
  for (int64_t at = 0; at < engine.mmapLen(); at += 4096) sum += weights->as<uint8_t>()[at];
  // True for any unsigned sum; it gives the reads above a use.
  EXPECT_GE(sum, 0u);
  const long growth = (rssAnonKilobytes() - before) * 1024;
  // The work buffers (about 0.2 GB at most) may be resident; the weights must not be.
  EXPECT_LT(growth, engine.mmapLen() / 4) << "anonymous memory grew by " << growth << " bytes for "
                                          << engine.mmapLen() << " bytes of weights";
}

TEST(QwenOnDeviceASR, BindTensorNamesAMissingTensor) {
  test_support::ScratchFolder folder("bind");
  ASSERT_TRUE(test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "0.6B", "--random-layers", ""}));
  Loaded loaded = loadEngine(folder.path());
  ASSERT_TRUE(loaded.engine) << loaded.engine.error().describe();
  auto& engine = **loaded.engine;
  auto commands = engine.commandQueue()->make_command_buffer();
  ASSERT_TRUE(commands);
  auto encoder = commands->make_compute_encoder();
  ASSERT_TRUE(encoder);
  EXPECT_TRUE(engine.bindTensor(*encoder, "model.norm.weight", 1));
  // Layers count from 0 and this size has 28, so index 28 is one past the last.
  auto missing = engine.bindTensor(*encoder, "model.layers.28.input_layernorm.weight", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Missing tensor in safetensors: model.layers.28.input_layernorm.weight");
  encoder->end_encoding();
}

TEST(QwenOnDeviceASR, ReadOnlyFolderFailsWithAccessError) {
  test_support::ScratchFolder folder("rofolder");
  ASSERT_TRUE(test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "0.6B", "--random-layers", ""}));
  ASSERT_EQ(::chmod(folder.file("model.safetensors").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  // Root may write anything, so the load runs in a child that drops to an unprivileged user.
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group is changed first, because without root's user id the process may no longer change
    // it. Status 99 marks a failed drop and differs from the expected 10.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(99);
    // The child reports through its exit status: 0 for a successful load, otherwise the negated
    // error code, so -10 arrives as 10. _exit ends it without running destructors or exit handlers
    // inherited from the parent, such as the destructor of folder.
    auto engine =
        QwenOnDeviceASR::init(folder.path(), std::nullopt, false, {[](std::string_view) {}});
    ::_exit(engine ? 0 : -engine.error().code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case WEXITSTATUS has no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10);
}

}  // namespace
}  // namespace engine
