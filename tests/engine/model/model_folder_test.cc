/*
 * Exercises model loading end to end and then the weight mapping beneath it. The folder tests
 * generate a model in a scratch directory, sometimes damage it, pass it to loadModelFolder and
 * check either the resulting geometry, id maps and weights or the exact error. The aligner and
 * mapping tests skip that loader: they call preparePageAlignedSafetensors first, because
 * WeightMapping::map needs the data start and tensor table it returns. One mapping test is pure
 * address arithmetic and touches no file. Each test builds its own inputs, so the tests share no
 * state and can run in any order.
 */
#include "engine/model/model_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "engine/model/asr_errors.h"
#include "engine/model/model_constants.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/quantized_rows.h"
#include "engine/model/weight_mapping.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

base::Result<ModelFolder> load(const std::string& dir) {
  return loadModelFolder(dir, {});
}

// Takes the values as comma-separated integers and skips empty pieces, so an empty string gives an
// empty array. The dtype is in numpy notation, where "<i4" is little-endian 32-bit and ">i4"
// big-endian. An existing file at the path is replaced. A failed assertion here returns from this
// helper only; the calling test carries on.
void writeNpy(const std::string& path, const std::string& dtype, const std::string& values) {
  auto run = test_support::runPython(
      "import sys, numpy as np\n"
      "np.save(sys.argv[1], np.array([int(v) for v in sys.argv[3].split(',') if v],"
      " dtype=sys.argv[2]))\n",
      {path, dtype, values});
  ASSERT_TRUE(run) << run.error().describe();
}

// Kilobytes of a field of /proc/self/status ("RssAnon", "RssFile").
long statusKilobytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the match cover the whole field name and not just a prefix of a longer one.
    // std::stol skips the padding before the number and stops at the unit after it.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // Reached when the field is absent or the file could not be opened; callers must check for it
  // before doing arithmetic.
  return -1;
}

TEST(ModelFolder, SmallFolderLoadsWithTheSmallGeometry) {
  test_support::ScratchFolder folder("load06");
  auto made = test_support::makeModelFolder({"--out", folder.path(), "--size", "0.6B"});
  ASSERT_TRUE(made) << made.error().describe();
  auto loaded = load(folder.path());
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_TRUE(loaded->geometry.is06B);
  EXPECT_EQ(loaded->geometry.decDim, 1024);
  EXPECT_EQ(loaded->quant.decBits, 4u);
  EXPECT_EQ(loaded->quant.encGroupSize, 64u);
  EXPECT_EQ(loaded->activeIds.size(), made->at("active_count").get<size_t>());
  // Both the start of the data and the mapped length must be whole multiples of the weight page.
  EXPECT_EQ(loaded->dataStart % kWeightPageBytes, 0);
  EXPECT_EQ(loaded->mapping->length() % kWeightPageBytes, 0);
  // An empty id list means a full table, where the row number is the id itself, so id 151935 sits
  // in row 151935.
  EXPECT_TRUE(loaded->rowMap.embeddedIds.empty());
  EXPECT_EQ(loaded->rowMap.rowOfId[151935], 151935);
  EXPECT_EQ(loaded->byteMaps.singleByteCount, 256);
  // The rows lie end to end in one flat array, each as wide as the decoder dimension of 1024.
  EXPECT_EQ(loaded->extraHangulWeights.size(), kExtraHangulIds.size() * 1024);
}

TEST(ModelFolder, CompactTablesTakeTheirIdsFromTheTensorOrTheNpyFile) {
  // The id list can come from either source, and both must lead to the same row map.
  for (const char* where : {"tensor", "npy"}) {
    SCOPED_TRACE(where);
    test_support::ScratchFolder folder("compact");
    auto made =
        test_support::makeModelFolder({"--out", folder.path(), "--size", "1.7B", "--compact-embed",
                                       "40000", "--embed-ids-in", where, "--random-layers", ""});
    ASSERT_TRUE(made) << made.error().describe();
    auto loaded = load(folder.path());
    ASSERT_TRUE(loaded) << loaded.error().describe();
    EXPECT_FALSE(loaded->geometry.is06B);
    EXPECT_EQ(loaded->rowMap.embeddedIds.size(), 40000u);
    // The embedded ids here run from 0 to 39999, each in the row of its own number. Id 40000 is
    // the first without a row and maps to 0, which is also a real row number, so the map alone
    // does not tell whether an id is embedded.
    EXPECT_EQ(loaded->rowMap.rowOfId[39999], 39999);
    EXPECT_EQ(loaded->rowMap.rowOfId[40000], 0);
    // Only embedded ids are active for the text encoder: the 256 byte tokens are below 40000.
    EXPECT_EQ(loaded->byteMaps.singleByteCount, 256);
  }
}

// One way to break a good folder and the error that must follow. The damage runs after generation
// and before loading, and both domain and code are compared, since codes are only distinct within
// a domain.
struct FolderFault {
  const char* what;
  std::function<void(const test_support::ScratchFolder&)> damage;
  std::string domain;
  int code;
};

TEST(ModelFolder, DamagedFoldersFailWithTheirError) {
  auto remove = [](const char* name) {
    // The name is captured by value because the returned closure runs long after this outer call
    // has ended.
    return [name](const test_support::ScratchFolder& f) { std::filesystem::remove(f.file(name)); };
  };
  // Cuts the file `drop` bytes before the end of its last tensor (an interrupted download).
  auto truncateWeights = [](int64_t drop) {
    return [drop](const test_support::ScratchFolder& f) {
      const std::string path = f.file("model.safetensors");
      // Tensor offsets count from the data start, not from the start of the file, so the data
      // start is needed to turn them into a file size.
      auto prepared = preparePageAlignedSafetensors(path);
      ASSERT_TRUE(prepared);
      int64_t lastEnd = 0;
      for (const auto& [name, slice] : prepared->tensors) {
        // Takes the maximum end instead of trusting the iteration order of the table. Measuring
        // from the last tensor and not from the file size means that bytes after it cannot absorb
        // the cut: a drop of 1 leaves that tensor exactly one byte short.
        lastEnd = std::max(lastEnd, slice.offset + slice.length);
      }
      std::filesystem::resize_file(path, prepared->dataStart + lastEnd - drop);
    };
  };
  const FolderFault faults[] = {
      {"no settings", remove("omega_config.json"), "os", base::kNotFound},
      {"no active ids", remove("active_ids.npy"), "os", base::kNotFound},
      {"no weights", remove("model.safetensors"), "QwenOnDeviceASR", -10},
      {"no vocabulary", remove("vocab.json"), "os", base::kNotFound},
      {"settings not JSON",
       [](const test_support::ScratchFolder& f) {
         // The unquoted key makes this invalid JSON, so the failure must come from the parser.
         std::ofstream(f.file("omega_config.json")) << "{bits: 4}";
       },
       "json", -1},
      {"active ids as int64",
       [](const test_support::ScratchFolder& f) {
         // The ids themselves are small and positive; the 64-bit element type is what differs from
         // the "<i4" used in the other cases.
         writeNpy(f.file("active_ids.npy"), "<i8", "1,2,3");
       },
       "QwenOnDeviceASR", -13},
      {"active id past the vocabulary",
       [](const test_support::ScratchFolder& f) {
         // Id 151935 still has a row in a full table, so 151936 is the first value past the end.
         // The valid 1 beside it shows that one bad id is enough.
         writeNpy(f.file("active_ids.npy"), "<i4", "1,151936");
       },
       "QwenOnDeviceASR", -15},
      {"negative active id",
       [](const test_support::ScratchFolder& f) {
         writeNpy(f.file("active_ids.npy"), "<i4", "-1,5");
       },
       "QwenOnDeviceASR", -15},
      {"output head rows differ from the active ids",
       [](const test_support::ScratchFolder& f) {
         // These ids are in range and of the right type, which leaves their number as the mismatch
         // with the generated output head.
         writeNpy(f.file("active_ids.npy"), "<i4", "1,2,3");
       },
       "QwenOnDeviceASR", -15},
      {"weights cut a page into the last tensor", truncateWeights(kWeightPageBytes),
       "QwenOnDeviceASR", -11},
      {"weights cut one byte into the last tensor", truncateWeights(1), "QwenOnDeviceASR", -11},
  };
  for (const FolderFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    // A new folder for each case, since the damage is permanent and must not leak into the next
    // one.
    test_support::ScratchFolder folder("fault");
    auto made = test_support::makeModelFolder(
        {"--out", folder.path(), "--size", "0.6B", "--random-layers", ""});
    ASSERT_TRUE(made) << made.error().describe();
    fault.damage(folder);
    auto loaded = load(folder.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().domain, fault.domain) << loaded.error().describe();
    EXPECT_EQ(loaded.error().code, fault.code) << loaded.error().describe();
  }
}

TEST(ModelFolder, UnreadableEmbedIdsFallBackToTheIdentity) {
  struct Case {
    const char* what;
    const char* dtype;
    bool compact;
    bool loads;
  };
  // A full table survives a bad embed_ids.npy (the identity serves); a compact table cannot.
  const Case cases[] = {{"big-endian ids, full table", ">i4", false, true},
                        {"big-endian ids, compact table", ">i4", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScratchFolder folder("embedids");
    std::vector<std::string> args = {"--out", folder.path(),     "--size",
                                     "1.7B",  "--random-layers", ""};
    // Asks for a table of 3000 rows whose ids are stored in the npy file, which the next step then
    // overwrites.
    if (c.compact) args.insert(args.end(), {"--compact-embed", "3000", "--embed-ids-in", "npy"});
    ASSERT_TRUE(test_support::makeModelFolder(args));
    writeNpy(folder.file("embed_ids.npy"), c.dtype, "0,1,2");
    auto loaded = load(folder.path());
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (loaded) {
      // The three ids from the bad file must leave no trace: the list is empty and an id far
      // beyond them still maps to itself.
      EXPECT_TRUE(loaded->rowMap.embeddedIds.empty());
      EXPECT_EQ(loaded->rowMap.rowOfId[12345], 12345);
    } else {
      EXPECT_EQ(loaded.error().code, -15);
    }
  }
}

TEST(ModelFolder, LargeFolderIsMappedNotCopied) {
  test_support::ScratchFolder folder("nocopy");
  auto made = test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "1.7B", "--random-layers", "0,27"});
  ASSERT_TRUE(made) << made.error().describe();
  // Taken before loading, so the later difference covers both the load and the reading of every
  // page.
  const long anonBefore = statusKilobytes("RssAnon");
  // Also stops the test if the field could not be read, as the helper then returns -1.
  ASSERT_GT(anonBefore, 0);
  auto loaded = load(folder.path());
  ASSERT_TRUE(loaded) << loaded.error().describe();
  const int64_t weightBytes = loaded->mapping->length();
  // The size floor gives the memory bound below its meaning: at 1 GiB of weights the allowed
  // growth is 64 MiB, far less than a copy would take.
  ASSERT_GT(weightBytes, int64_t{1} << 30) << "a large folder holds over a gigabyte of weights";

  // Read every page of the weights: they come from the file, not from anonymous memory.
  uint64_t sum = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // Touching one byte brings in the whole page, so stepping by the system page size covers the
  // mapping without reading each byte.
  for (int64_t at = 0; at < weightBytes; at += page) sum += loaded->mapping->data()[at];
  EXPECT_GE(sum, 0u);
  const long anonAfter = statusKilobytes("RssAnon");
  const long growthBytes = (anonAfter - anonBefore) * 1024;
  EXPECT_LT(growthBytes, weightBytes / 16) << "anonymous memory grew by " << growthBytes
                                           << " bytes for " << weightBytes << " bytes of weights";

  // The mapping is backed by the weight file itself.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool fileBacked = false;
  const auto address = reinterpret_cast<uintptr_t>(loaded->mapping->address());
  while (std::getline(maps, line)) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char dash;
    // A line begins with a range such as 7f00-7f80 in hex. Reading the first number stops at the
    // dash, which the char then consumes so that the second number can be read.
    std::istringstream(line) >> std::hex >> begin >> dash >> end;
    // The end address is exclusive. Mapped ranges do not overlap, so at most one line matches and
    // sets the flag.
    if (address >= begin && address < end) {
      fileBacked = line.find("model.safetensors") != std::string::npos;
    }
  }
  EXPECT_TRUE(fileBacked);
}

// The generated programmed decoder chains through the output head as its design says: the
// normed embedding of each table token scores its successor highest.
TEST(ModelFolder, ProgrammedFolderScoresEachSuccessorHighest) {
  test_support::ScratchFolder folder("program");
  auto made = test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "0.6B", "--program-text", "hello brave new world",
       "--program-start", "151644", "--active-count", "2000"});
  ASSERT_TRUE(made) << made.error().describe();
  auto loaded = load(folder.path());
  ASSERT_TRUE(loaded) << loaded.error().describe();
  const int64_t d = loaded->geometry.decDim;
  const auto& q = loaded->quant;
  const auto& pairs = made->at("successors");
  ASSERT_EQ(pairs.size(), made->at("program_ids").size() + 1);

  // Row r of the head starts at r * d and belongs to the token activeIds[r], so a row index must
  // go through activeIds before it is compared with a token id.
  std::vector<float> head(loaded->activeIds.size() * d);
  for (size_t r = 0; r < loaded->activeIds.size(); ++r) {
    ASSERT_TRUE(dequantizeRow(loaded->mapping->data(), loaded->tensors, "model.active_lm_head",
                              q.decHeadBits, q.decHeadGroupSize, d, r,
                              std::span<float>(head).subspan(r * d, d)));
  }
  for (const auto& pair : pairs) {
    const int32_t token = pair[0];
    const int32_t successor = pair[1];
    std::vector<float> hidden(d);
    // The embedding table is indexed by row, not by token id, hence the lookup through rowOfId.
    ASSERT_TRUE(dequantizeRow(loaded->mapping->data(), loaded->tensors, "model.embed_tokens",
                              q.decEmbedBits, q.decEmbedGroupSize, d, loaded->rowMap.rowOfId[token],
                              hidden));
    double meanSquare = 0;
    for (float v : hidden) meanSquare += double(v) * v / d;
    // Scales the embedding to a root mean square of about 1: if every value is 2, the mean square
    // is 4 and the factor 0.5. The small constant keeps the factor finite for an all-zero row.
    const double inv = 1.0 / std::sqrt(meanSquare + 1e-6);
    size_t best = 0;
    double bestScore = -1e30;
    for (size_t r = 0; r < loaded->activeIds.size(); ++r) {
      double score = 0;
      for (int64_t i = 0; i < d; ++i) score += hidden[i] * inv * head[r * d + i];
      // The strict comparison keeps the earliest row when two scores tie.
      if (score > bestScore) bestScore = score, best = r;
    }
    EXPECT_EQ(loaded->activeIds[best], successor) << "after token " << token;
    // Being the highest is not enough; the score must also clear an absolute floor, so a winner
    // among uniformly weak scores fails.
    EXPECT_GT(bestScore, 10.0);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Aligner folders hold the same two kinds of file; their weights prepare and map the same way.
TEST(AlignerFolder, GeneratedFoldersHaveTheAlignerShapes) {
  // The generator's size name with the encoder depth and width it must produce; the decoder
  // expectations below are the same for both sizes.
  struct Case {
    const char* size;
    int64_t encLayers;
    int64_t encDim;
  };
  for (const Case& c : {Case{"fa", 24, 1024}, Case{"fa-tiny", 18, 896}}) {
    SCOPED_TRACE(c.size);
    test_support::ScratchFolder folder("aligner");
    ASSERT_TRUE(test_support::makeModelFolder(
        {"--out", folder.path(), "--kind", "aligner", "--size", c.size}));
    EXPECT_TRUE(std::filesystem::exists(folder.file("omega_config.json")));
    auto prepared = preparePageAlignedSafetensors(folder.file("model.safetensors"));
    ASSERT_TRUE(prepared) << prepared.error().describe();
    auto mapping = WeightMapping::map(folder.file("model.safetensors"), prepared->dataStart,
                                      prepared->tensors);
    ASSERT_TRUE(mapping) << mapping.error().describe();
    const TensorTable& t = prepared->tensors;
    int64_t encLayers = 0;
    // Counts layers by probing consecutive names from 0. With layers 0 to 23 present the lookup of
    // 24 fails and the count is 24; a gap in the numbering would end the count early.
    while (t.contains("audio_tower.layers." + std::to_string(encLayers) +
                      ".self_attn.q_proj.weight")) {
      ++encLayers;
    }
    int64_t decLayers = 0;
    // Decoder layers hold one combined qkv_proj tensor, whereas the encoder loop looks for a
    // separate q_proj.
    while (t.contains("model.layers." + std::to_string(decLayers) + ".self_attn.qkv_proj.weight")) {
      ++decLayers;
    }
    EXPECT_EQ(encLayers, c.encLayers);
    EXPECT_EQ(decLayers, 28);
    EXPECT_EQ(firstDimension(t, "audio_tower.ln_post.weight"), c.encDim);
    // The feed-forward layer is four times as wide as the encoder: 4096 for a width of 1024 and
    // 3584 for 896.
    EXPECT_EQ(firstDimension(t, "audio_tower.layers.0.fc1.bias"), 4 * c.encDim);
    EXPECT_EQ(firstDimension(t, "model.norm.weight"), 1024);
    EXPECT_EQ(firstDimension(t, "model.active_lm_head.weight"), 5000);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// The system only promises 4096-byte pages; the compute layer refuses a weight buffer that does
// not start on a 16384-byte page. Small files are where a plain mmap lands off that boundary.
// Huge pages of the file's cache need the address to agree with the file offset modulo 2 MiB.
TEST(WeightMapping, SmallMappingsStartOnAWeightPage) {
  test_support::ScratchFolder folder("small_mapping");
  const std::string path = folder.file("model.safetensors");
  // A minimal prepared file: an 8-byte length, a header padded to one weight page, one page of
  // data.
  std::string header = R"({"w":{"dtype":"U8","shape":[16384],"data_offsets":[0,16384]}})";
  // Spaces are legal after a JSON value, so the padded header still parses. Leaving out 8 bytes
  // for the length field makes field and header fill exactly one weight page, which puts the data
  // on a page boundary.
  header.resize(kWeightPageBytes - 8, ' ');
  std::string bytes(8, '\0');
  // The length is written lowest byte first: 16376 is 0x3ff8, so the file starts with f8 3f and
  // six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  bytes += header;
  // A non-zero fill lets the read below tell file data from zeroed memory.
  bytes += std::string(kWeightPageBytes, '\x5a');
  {
    // The enclosing block closes the stream, so all bytes are written out before the file is
    // prepared.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  std::vector<WeightMapping> mappings;  // kept alive so each new one lands somewhere else
  for (int i = 0; i < 64; ++i) {
    auto mapping = WeightMapping::map(path, prepared->dataStart, prepared->tensors);
    ASSERT_TRUE(mapping) << mapping.error().describe();
    const auto address = reinterpret_cast<uintptr_t>(mapping->address());
    ASSERT_EQ(address % kWeightPageBytes, 0u) << i;
    // In step with the file offset modulo a huge page, where the system can use one.
    ASSERT_EQ(address % kHugePageBytes, uintptr_t(prepared->dataStart) % kHugePageBytes) << i;
    // Reading the last byte of the page shows that the data is reachable to its end, not just at
    // its start.
    ASSERT_EQ(mapping->data()[kWeightPageBytes - 1], 0x5a);
    mappings.push_back(std::move(*mapping));
  }
}

// Every place a reservation can start (4096-byte steps around a huge page boundary) against data
// starts near and far from huge page boundaries: the mapping stays inside the reservation's
// slack, on a weight page, in step with the file offset.
TEST(WeightMapping, MappingStartStaysInsideTheReservationForEveryStartAndOffset) {
  constexpr uint64_t kStep = uint64_t{1} << 14;
  // Every offset is a multiple of the 16384-byte step, so matching it modulo a huge page also puts
  // the address on a weight page. The last two lie beyond 32 bits and would expose truncated
  // arithmetic.
  const uint64_t offsets[] = {0,
                              kStep,
                              3 * kStep,
                              kHugePageBytes / 2,
                              kHugePageBytes - kStep,
                              kHugePageBytes,
                              kHugePageBytes + kStep,
                              (uint64_t{1} << 32) + 5 * kStep,
                              (uint64_t{1} << 40) + kHugePageBytes - kStep};
  const uintptr_t base = uintptr_t{0x7f0000000000};
  for (uint64_t offset : offsets) {
    for (uintptr_t start = base - kHugePageBytes; start < base + kHugePageBytes; start += 4096) {
      // Exactly one address in the huge page's worth of bytes from start agrees with the offset.
      // For offset 16384, a start of base + 4096 moves up by 12288 to base + 16384. A start of
      // base + 20480 has just passed that point and must go on to the next one, 2 MiB less 4096
      // bytes away, which is the largest move possible here.
      const uintptr_t at = mappingStartInReservation(start, offset);
      ASSERT_GE(at, start) << offset << " " << start;
      ASSERT_LT(at - start, kHugePageBytes) << offset << " " << start;
      ASSERT_EQ(at % kWeightPageBytes, 0u) << offset << " " << start;
      ASSERT_EQ(at % kHugePageBytes, offset % kHugePageBytes) << offset << " " << start;
    }
  }
}

TEST(WeightMapping, DataStartOffAWeightPageIsRefused) {
  test_support::ScratchFolder folder("misaligned_start");
  const std::string path = folder.file("model.safetensors");
  {
    std::ofstream out(path, std::ios::binary);
    // A full weight page follows the first 4096 bytes, so the file is not too short for the
    // mapping requested below.
    out << std::string(4096 + kWeightPageBytes, '\0');
  }
  // 4096 is a multiple of the smallest system page but not of the 16384-byte weight page, so the
  // refusal must come from the stricter weight-page rule.
  auto mapping = WeightMapping::map(path, 4096, {});
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().code, static_cast<int>(AsrError::kPageAlignment));
}

}  // namespace
}  // namespace engine
