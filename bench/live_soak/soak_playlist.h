// The recorded speech of the soak: the distribution's read sentences with their reference text,
// found in a folder of recordings (each sub-folder with a transcription file of lines
// "<s> words </s> (name)" and name.wav beside it).
// Thread-safe: pure functions apart from the files they read and the sox tool they run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace soak {

struct Recording {
  std::string path;
  std::vector<std::string> words;  // the reference text, lower case
  double seconds = 0;
};

// One transcription line; nullopt when the line is not of that form.
struct TranscriptionEntry {
  std::string name;
  std::vector<std::string> words;
};
std::optional<TranscriptionEntry> parseTranscriptionLine(const std::string& line);

// Every recording under `folder` that its transcription names and that exists, in the order of
// the sub-folders' names and then of the lines. Fails when none is found, with the reason.
base::Result<std::vector<Recording>> findRecordings(const std::string& folder);

}  // namespace soak
