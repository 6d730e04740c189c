// Writing notes as JSON for the overlay and the phone link.
#include "app/core/backend_msg.h"
#include "base/json_write.h"

namespace studio {

nlohmann::ordered_json marginalia_json(const MarginaliaItem& item) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["term"] = item.term;
  object["note"] = item.note;
  object["kind"] = item.kind;
  return object;
}

void append_marginalia_json(const MarginaliaItem& item, std::string* out) {
  std::string written;
  // Only strings inside: the writer cannot fail here.
  if (base::write_json(marginalia_json(item), &written)) out->append(written);
}

}  // namespace studio
