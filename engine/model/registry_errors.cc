/*
 * Builds the error values that carry a failure's code and the text shown for it. registryError
 * takes fixed wording from textOf and asks carriesDetail whether the detail may follow it; the two
 * status functions bypass both and form their text from the number. All three use one domain, so
 * only the code and text tell the results apart: the enumerators are negative, while a status
 * keeps the value it came with.
 */
#include "engine/model/registry_errors.h"

#include <string>

#include "engine/model/model_registry.h"

namespace engine {
namespace {

std::string textOf(RegistryError code) {
  switch (code) {
    case RegistryError::kUnknownModel:
      return "모르는 모델: ";
    case RegistryError::kBadManifest:
      return "manifest.json 파싱 실패";
    case RegistryError::kPartialFile:
      return "임시 파일 생성 실패: ";
    case RegistryError::kEmptyFile:
      return "빈 파일 응답: ";
    case RegistryError::kEmptyRange:
      return "빈 범위 응답: ";
    case RegistryError::kShortRange:
      return "범위 응답이 잘림: ";
    case RegistryError::kSizeMismatch:
      return "파일 크기가 manifest와 다름: ";
    case RegistryError::kBadFileName:
      return "manifest의 잘못된 파일 이름: ";
    case RegistryError::kChecksum:
      return "SHA-256 불일치: ";
    case RegistryError::kFolderBusy:
      return "다른 다운로드가 이 모델 폴더를 받는 중: ";
    case RegistryError::kNoServer:
      return std::string("모델 서버가 설정되지 않았습니다 (환경 변수 ") +
             ModelRegistry::kModelBaseUrlVariable + ")";
    case RegistryError::kBadServer:
      return std::string("모델 서버 주소는 https여야 합니다 (") +
             ModelRegistry::kModelBaseUrlVariable + "): ";
    case RegistryError::kRangeNotWhole:
      return "범위 요청에 파일 전체가 아닌 응답: ";
  }
  return "";
}

// The two codes named here have closed texts, while the others end in ": " so that the detail can
// follow directly. A detail passed with a closed text is dropped.
bool carriesDetail(RegistryError code) {
  return code != RegistryError::kBadManifest && code != RegistryError::kNoServer;
}

}  // namespace

base::Error registryError(RegistryError code, std::string_view detail) {
  std::string message = textOf(code);
  if (carriesDetail(code)) message += detail;
  return base::Error{std::string(kRegistryErrorDomain), static_cast<int>(code), message};
}

base::Error httpStatusError(long status) {
  return base::Error{std::string(kRegistryErrorDomain), static_cast<int>(status),
                     "HTTP " + std::to_string(status)};
}

base::Error rangeStatusError(long status) {
  return base::Error{std::string(kRegistryErrorDomain), static_cast<int>(status),
                     "Range HTTP " + std::to_string(status)};
}

}  // namespace engine
