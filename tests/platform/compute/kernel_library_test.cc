// The kernel library: the built-in registry, the kernel list file beside the executables, and
// the missing-kernel error for names the file lists but the program lacks, or that a pipeline
// asks for but the file does not list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/compute/compute_error.h"
#include "platform/compute/kernel_library.h"

namespace {

namespace pc = platform::compute;

// The caller gets a real path to load and must unlink it. mkstemp fills in the X's in place, so
// path is a writable array, and its descriptor is closed at once because the stream reopens the
// file by name. The stream is a temporary, so the text is flushed and the file closed before the
// path is returned. Binary mode keeps the \r\n of the CRLF case as written.
std::string write_temp(const std::string& text) {
  char path[] = "/tmp/compute-kernels-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Leaving out "" drops no kernel, which is how the full_list case gets a complete file.
std::string all_names_except(const std::string& left_out) {
  std::string text = "korv-kernel-list 1\n";
  for (auto name : pc::kKernelNames)
    if (name != left_out) text += std::string(name) + "\n";
  return text;
}

// The loop index is also cast to a KernelId, so the enum, kKernelNames and names() must keep one
// order; a kernel inserted in just one of them fails here.
TEST(KernelLibrary, BuiltInHasEveryKernelInOrder) {
  auto library = pc::KernelLibrary::builtin();
  ASSERT_EQ(library->names().size(), pc::kKernelCount);
  for (size_t i = 0; i < pc::kKernelCount; ++i) {
    EXPECT_EQ(library->names()[i], pc::kKernelNames[i]);
    auto pipeline = library->make_pipeline(pc::kKernelNames[i]);
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->kernel(), static_cast<pc::KernelId>(i));
    EXPECT_EQ(pipeline->name(), pc::kKernelNames[i]);
  }
}

TEST(KernelLibrary, TheBuiltListFileLoadsWithEveryKernel) {
  auto library = pc::KernelLibrary::load_file(LC_KERNEL_LIST_FILE);
  ASSERT_TRUE(library) << library.error().describe();
  EXPECT_EQ((*library)->names().size(), pc::kKernelCount);
  EXPECT_EQ((*library)->origin(), LC_KERNEL_LIST_FILE);
}

struct ListCase {
  const char* name;
  std::string text;
  int code;             // 0: loads
  std::string message;  // the whole message expected, when the code is -3
};

class KernelListFile : public testing::TestWithParam<ListCase> {};

TEST_P(KernelListFile, LoadsOrFailsAsItShould) {
  const ListCase& c = GetParam();
  std::string path = write_temp(c.text);
  auto library = pc::KernelLibrary::load_file(path);
  // The file goes before the checks, since a failing ASSERT returns early and would leave it in
  // /tmp.
  unlink(path.c_str());
  if (c.code == 0) {
    ASSERT_TRUE(library) << library.error().describe();
    return;
  }
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().code, c.code) << library.error().describe();
  EXPECT_EQ(library.error().domain, pc::kErrorDomain);
  // An empty message in the case leaves the wording unchecked; the code and domain still are.
  if (!c.message.empty()) {
    EXPECT_EQ(library.error().message, c.message);
  }
}

// A well-formed name the program lacks gives -3, while text that breaks the format gives -20. The
// explicit length 24 in binary_bytes keeps the 19-byte first line and five bytes after it. Its
// literal is split because the E of ELF would otherwise be read as another hex digit of \x7f.
INSTANTIATE_TEST_SUITE_P(
    Files, KernelListFile,
    testing::Values(ListCase{"full_list", all_names_except(""), 0, ""},
                    ListCase{"comments_blank_lines_crlf",
                             "korv-kernel-list 1\r\n# the encoder\r\n\r\nqwen_layer_norm_896\r\n",
                             0, ""},
                    ListCase{"unknown_kernel",
                             "korv-kernel-list 1\nqwen_layer_norm_896\nqwen_fancy_gemm\n", -3,
                             "커널 누락: qwen_fancy_gemm"},
                    ListCase{"wrong_magic", "metallib 1\nqwen_layer_norm_896\n", -20, ""},
                    ListCase{"newer_version", "korv-kernel-list 2\nqwen_layer_norm_896\n", -20, ""},
                    ListCase{"empty_file", "", -20, ""},
                    ListCase{"path_like_line", "korv-kernel-list 1\n../libevil.so\n", -20, ""},
                    ListCase{"binary_bytes",
                             std::string("korv-kernel-list 1\n\x7f"
                                         "ELF\x02\x01",
                                         24),
                             -20, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A shorter list still loads; the error comes only when the absent kernel's pipeline is requested,
// and the others must stay usable.
TEST(KernelLibrary, AKernelTheFileDoesNotListIsMissing) {
  for (auto left_out : pc::kKernelNames) {
    std::string path = write_temp(all_names_except(std::string(left_out)));
    auto library = pc::KernelLibrary::load_file(path);
    unlink(path.c_str());
    ASSERT_TRUE(library);
    EXPECT_FALSE((*library)->has_kernel(left_out));
    auto pipeline = (*library)->make_pipeline(left_out);
    ASSERT_FALSE(pipeline);
    EXPECT_EQ(pipeline.error().code, -3);
    EXPECT_EQ(pipeline.error().message, "커널 누락: " + std::string(left_out));
    for (auto other : pc::kKernelNames) {
      if (other != left_out) {
        EXPECT_TRUE((*library)->make_pipeline(other)) << other;
      }
    }
  }
}

TEST(KernelLibrary, AMissingFileGivesTheReadError) {
  auto library = pc::KernelLibrary::load_file("/nonexistent/KorvInfinityKernels.metallib");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().domain, "os");
}

TEST(KernelLibrary, AnOversizedFileIsRefused) {
  // The filler alone is as long as the limit, so the 19-byte first line puts the file 19 bytes
  // over. Being all '#', it reads as a comment, which leaves the size as the thing tested.
  std::string path = write_temp("korv-kernel-list 1\n" + std::string(pc::kKernelListMaxBytes, '#'));
  auto library = pc::KernelLibrary::load_file(path);
  unlink(path.c_str());
  EXPECT_FALSE(library);
}

TEST(KernelLibrary, UnknownNamesAreMissingInTheBuiltIn) {
  auto pipeline = pc::KernelLibrary::builtin()->make_pipeline("qwen_layer_norm_512");
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().code, -3);
  EXPECT_EQ(pipeline.error().message, "커널 누락: qwen_layer_norm_512");
}

}  // namespace
