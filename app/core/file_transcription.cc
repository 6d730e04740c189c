/*
 * Builds the argument list for one offline run of the backend, starts it with only its standard
 * output piped, and turns that output line by line into Event messages on the caller's channel.
 * The calling thread does all of this itself, so it blocks until the output ends or a send is
 * refused. On both of those paths the child is waited for before the call returns.
 */
#include "app/core/file_transcription.h"

#include "app/core/backend_reader.h"
#include "app/core/line_reader.h"
#include "base/child_process.h"
#include "base/unicode.h"

namespace studio {

std::vector<std::string> file_transcription_command_line(
    const BackendProgram& program, std::string_view media_path, const AsrLangs& langs,
    std::string_view model, std::string_view translate_code, bool save, bool local_only) {
  std::vector<std::string> argv = program.argv_prefix;
  argv.insert(argv.end(), {"--transcribe-file", std::string(media_path)});
  argv.insert(argv.end(), {"--language", langs.arg()});
  argv.insert(argv.end(), {"--translate", std::string(translate_code)});
  // The script run gets neither flag, so local_only leaves its command line unchanged.
  if (program.native) argv.emplace_back(local_only ? "--local-only" : "--allow-network");
  if (!save) argv.emplace_back("--no-save");
  if (!model.empty()) argv.insert(argv.end(), {"--model-choice", std::string(model)});
  return argv;
}

base::Result<void> run_file_transcription_blocking(base::Channel<Event>& sender,
                                                   const std::string& media_path,
                                                   const AsrLangs& langs, std::string_view model,
                                                   std::string_view translate_code, bool save,
                                                   bool local_only) {
  base::SpawnOptions options;
  options.argv = file_transcription_command_line(choose_backend_program(), media_path, langs, model,
                                                 translate_code, save, local_only);
  options.pipe_stdin = false;
  options.pipe_stdout = true;
  options.pipe_stderr = false;
  auto child = base::ChildProcess::spawn(options);
  if (!child) return base::Result<void>(std::unexpected(child.error()));

  LineReader reader(child->stdout_fd());
  std::string line;
  // An outcome other than Line ends the loop, whatever its cause, and leads to the same wait and
  // success result.
  while (reader.next_line(&line) == LineReader::Outcome::Line) {
    if (base::trim_white_space(line).empty()) continue;
    if (!sender.send(Event::message(backend_msg_from_line(std::move(line))))) {
      // Nobody reads the rest: stop the run now, and reap it so that no zombie stays behind.
      child->kill();
      child->wait();
      return {};
    }
    // The move above leaves line in an unspecified state, so it gets a fresh empty value before
    // the reader fills it again.
    line = std::string();
  }
  child->wait();
  return {};
}

}  // namespace studio
