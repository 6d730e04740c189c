// Readable failure output for messages in tests.
#pragma once

#include <ostream>

#include "app/core/backend_msg.h"

namespace studio {

void PrintTo(const BackendMsg& msg, std::ostream* out);
void PrintTo(const Event& event, std::ostream* out);

}  // namespace studio
