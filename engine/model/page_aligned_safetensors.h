// Makes a weight file mappable without a copy: its data section must start on and span
// whole 16384-byte pages. Called by every engine load, by the aligner load and by the
// downloader after a download.
//
// Thread- and process-safe: the file is locked exclusively (flock) while it is checked and
// rewritten, and a rewrite that moves the data goes to a sibling temporary file that replaces
// the original by rename only once it is complete and flushed, so a crash leaves either the old
// or the new file and a reader that mapped the old one keeps valid bytes. When only the data's
// end is short of a page, the zeros are appended in place.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "engine/model/tensor_table.h"

namespace engine {

struct PreparedSafetensors {
  int64_t dataStart = 0;  // bytes before the data section: 8 + header length
  TensorTable tensors;
};

// Returns the data start and tensor table of the file at `path`, first rewriting it when the
// data start or the data length is not a multiple of 16384: the data start is rounded up (the
// header is padded with spaces and its length field updated), the data is moved there and
// zeros pad its end to a whole page. Tensor offsets stay valid (they count from the data
// start). An aligned file is left untouched.
// Fails: kWeightsAccess (-10) when the file cannot be opened or locked for reading and
// writing, or the rewrite cannot be written; kCorruptWeights (-11) when the file is shorter
// than 64 bytes, its header runs past its end, or a tensor's data lies past the end (a
// truncated file is refused, never padded); kHeaderNotObject (-12); JSON syntax errors as the
// strict reader reports them.
base::Result<PreparedSafetensors> preparePageAlignedSafetensors(const std::string& path);

}  // namespace engine
