/*
 * Builds the engine's load errors by looking up a code in a fixed table of user texts and joining
 * on the detail where the entry asks for one.
 */
#include "engine/model/asr_errors.h"

#include <string>

namespace engine {
namespace {

struct ErrorText {
  AsrError code;
  std::string_view text;
  // Set for the texts that end in a colon, which would read as cut off without a detail.
  bool takesDetail;
};

constexpr ErrorText kErrorTexts[] = {
    {AsrError::kNoGpu, "Metal GPU 초기화 실패", false},
    {AsrError::kNoKernelLibrary, "Metal 셰이더 라이브러리 로드 실패", false},
    {AsrError::kMissingKernel, "커널 누락: ", true},
    {AsrError::kWeightsOpen, "model.safetensors 파일 열기 실패", false},
    {AsrError::kPageAlignment, "페이지 정렬 크기 오류: ", true},
    {AsrError::kMmapFailed, "mmap 실패", false},
    {AsrError::kBufferWrapFailed, "Metal Unified Memory 버퍼 매핑 실패", false},
    {AsrError::kBufferAlloc, "GPU 버퍼 할당 실패: ", true},
    {AsrError::kWeightsAccess, "model.safetensors 접근 실패", false},
    {AsrError::kCorruptWeights, "손상된 모델 파일", false},
    {AsrError::kHeaderNotObject, "safetensors 헤더 파싱 실패", false},
    {AsrError::kBadNpy, "npy 파일 형식 오류: ", true},
    {AsrError::kMissingTensor, "Missing tensor in safetensors: ", true},
    {AsrError::kBadModelFolder, "모델 폴더 내용 오류: ", true},
};

}  // namespace

// For example, kMissingKernel with detail "foo" gives code -3 and the table text followed by
// "foo".
base::Error asrError(AsrError code, std::string_view detail) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code != code) continue;
    std::string message(entry.text);
    if (entry.takesDetail) message.append(detail);
    return base::Error{std::string(kAsrErrorDomain), static_cast<int>(code), std::move(message)};
  }
  // Reached only for a code with no table entry; the detail then becomes the whole message, so a
  // new code needs its own row.
  return base::Error{std::string(kAsrErrorDomain), static_cast<int>(code), std::string(detail)};
}

}  // namespace engine
