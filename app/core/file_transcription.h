// One offline transcription of a media file: a short-lived run of the backend program in its
// file mode, whose event lines go to an Event channel as they arrive.
// Thread-safe: each call has its own child process; only the channel is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/backend_msg.h"
#include "app/core/executable_locators.h"
#include "app/core/languages.h"
#include "base/channel.h"
#include "base/error.h"

namespace studio {

// The argv of a file run (program first). The application's own arguments are never passed.
std::vector<std::string> file_transcription_command_line(
    const BackendProgram& program, std::string_view media_path, const AsrLangs& langs,
    std::string_view model, std::string_view translate_code, bool save, bool local_only);

// Runs the backend chosen as for the live one on `media_path` (standard input empty, standard
// error inherited) and sends each non-blank output line as one Event::Message; a line that is no
// valid message arrives as a Status holding the line. Blocks until the output ends, then reaps
// the child; its exit status is not looked at, the run reports its own failures as events. When
// a send is refused (the receiver has gone) the child is killed and reaped at once. Never sends
// Event::EndOfStream. Fails only when the program cannot be started.
base::Result<void> run_file_transcription_blocking(base::Channel<Event>& sender,
                                                   const std::string& media_path,
                                                   const AsrLangs& langs, std::string_view model,
                                                   std::string_view translate_code, bool save,
                                                   bool local_only);

}  // namespace studio
