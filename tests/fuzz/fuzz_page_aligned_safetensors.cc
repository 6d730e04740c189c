// Re-alignment of a weight file, run on a copy in a scratch folder. The fuzzer's bytes are the
// whole file. A refused file is left exactly as it was; an accepted one ends with its data
// section on whole pages, its header naming the same tensors, every tensor's bytes unchanged,
// zeros after the old data, no stray temporary file beside it, and a second run changes nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/model/model_constants.h"
#include "engine/model/page_aligned_safetensors.h"
#include "engine/model/safetensors_header.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/safetensors_checks.h"

namespace {

constexpr size_t kLengthFieldBytes = 8;

size_t files_in(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

bool same_table(const engine::TensorTable& a, const engine::TensorTable& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.offset != j->second.offset ||
        i->second.length != j->second.length || i->second.shape != j->second.shape ||
        i->second.dtype != j->second.dtype) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view original = fuzz::as_text(data, size);
  const std::string dir = fuzz::scratch_dir() + "/weights";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/model.safetensors";
  fuzz::write_file(path, original);

  auto prepared = engine::preparePageAlignedSafetensors(path);
  FUZZ_CHECK(files_in(dir) == 1, "a temporary file was left beside the weights");
  const std::string rewritten = fuzz::read_file(path);
  if (!prepared) {
    fuzz::check_weight_error(prepared.error());
    FUZZ_CHECK(rewritten == original, "a refused file was changed: " + prepared.error().describe());
    return 0;
  }

  // The input was accepted, so it holds a length field and a header that fit in it.
  FUZZ_CHECK(size >= kLengthFieldBytes, "accepted a file without a header length");
  const uint64_t old_header = fuzz::read_le64(original);
  FUZZ_CHECK(old_header <= size - kLengthFieldBytes, "accepted a header past the end");
  const int64_t old_start = static_cast<int64_t>(kLengthFieldBytes + old_header);
  const int64_t old_data = static_cast<int64_t>(size) - old_start;

  const int64_t page = engine::kWeightPageBytes;
  const int64_t start = prepared->dataStart;
  FUZZ_CHECK(start % page == 0 && static_cast<int64_t>(rewritten.size()) % page == 0,
             "not on whole pages");
  FUZZ_CHECK(start >= old_start, "the data moved down");
  FUZZ_CHECK(fuzz::read_le64(rewritten) + kLengthFieldBytes == static_cast<uint64_t>(start),
             "the length field does not name the data start");
  const int64_t data_length = static_cast<int64_t>(rewritten.size()) - start;
  FUZZ_CHECK(data_length >= old_data, "data was lost");
  fuzz::check_tensor_table(prepared->tensors, old_data);

  const std::string_view new_header =
      std::string_view(rewritten).substr(kLengthFieldBytes, start - kLengthFieldBytes);
  auto reread = engine::parseSafetensorsHeader(new_header, data_length);
  FUZZ_CHECK(reread.has_value(), "the rewritten header does not read");
  FUZZ_CHECK(same_table(*reread, prepared->tensors), "the rewritten header names other tensors");
  auto before =
      engine::parseSafetensorsHeader(original.substr(kLengthFieldBytes, old_header), old_data);
  FUZZ_CHECK(before.has_value() && same_table(*before, prepared->tensors),
             "the table differs from the original header's");

  FUZZ_CHECK(std::string_view(rewritten).substr(start, old_data) == original.substr(old_start),
             "the data bytes changed");
  FUZZ_CHECK(std::string_view(rewritten).substr(start + old_data).find_first_not_of('\0') ==
                 std::string_view::npos,
             "the padding after the data is not zeros");
  if (old_start % page == 0 && old_data % page == 0) {
    FUZZ_CHECK(rewritten == original, "an aligned file was rewritten");
  }

  auto second = engine::preparePageAlignedSafetensors(path);
  FUZZ_CHECK(second.has_value() && second->dataStart == start &&
                 same_table(second->tensors, prepared->tensors),
             "a second run gave another result");
  FUZZ_CHECK(fuzz::read_file(path) == rewritten, "a second run changed the file");
  return 0;
}
