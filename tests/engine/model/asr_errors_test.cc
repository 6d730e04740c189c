/*
 * Fixes the error domain, the number and the exact text that asrError gives for the listed
 * failures of GPU setup and weight loading.
 */
#include "engine/model/asr_errors.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

struct ErrorCase {
  AsrError code;
  std::string detail;
  int expectedCode;
  std::string expectedText;
};

TEST(AsrErrors, EveryCodeHasItsDomainCodeAndText) {
  // The numbers have gaps, for example from -7 to -10, so each is tied to its code and cannot be
  // found by counting. Rows with a detail show it at the end of the text.
  const ErrorCase cases[] = {
      {AsrError::kNoGpu, "", -1, "Metal GPU 초기화 실패"},
      {AsrError::kNoKernelLibrary, "", -2, "Metal 셰이더 라이브러리 로드 실패"},
      {AsrError::kMissingKernel, "qwen_layer_norm_896", -3, "커널 누락: qwen_layer_norm_896"},
      {AsrError::kWeightsOpen, "", -4, "model.safetensors 파일 열기 실패"},
      {AsrError::kPageAlignment, "20000", -5, "페이지 정렬 크기 오류: 20000"},
      {AsrError::kMmapFailed, "", -6, "mmap 실패"},
      {AsrError::kBufferWrapFailed, "", -7, "Metal Unified Memory 버퍼 매핑 실패"},
      {AsrError::kWeightsAccess, "", -10, "model.safetensors 접근 실패"},
      {AsrError::kCorruptWeights, "", -11, "손상된 모델 파일"},
      {AsrError::kHeaderNotObject, "", -12, "safetensors 헤더 파싱 실패"},
      {AsrError::kMissingTensor, "model.norm.weight", -14,
       "Missing tensor in safetensors: model.norm.weight"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.expectedCode);
    base::Error e = asrError(c.code, c.detail);
    EXPECT_EQ(e.domain, "QwenOnDeviceASR");
    EXPECT_EQ(e.code, c.expectedCode);
    EXPECT_EQ(e.message, c.expectedText);
  }
}

// A caller may pass a detail with any of these codes; where the text has no place for it, the
// detail is dropped without an error.
TEST(AsrErrors, TextsWithoutDetailIgnoreIt) {
  EXPECT_EQ(asrError(AsrError::kCorruptWeights, "ignored").message, "손상된 모델 파일");
  EXPECT_EQ(asrError(AsrError::kNoGpu, "ignored").message, "Metal GPU 초기화 실패");
}

}  // namespace
}  // namespace engine
