// The reader of a backend's standard output: each line becomes one Event::Message on the
// channel, in line order, and the end of the output one Event::EndOfStream.
// Thread-safe: each call works on its own descriptor and shares only the channel.
#pragma once

#include <memory>
#include <string>

#include "app/core/backend_msg.h"
#include "base/channel.h"

namespace studio {

// The message of one line: the parsed message, or Status whose msg is the line exactly as read
// when it is no valid message (a line that is not UTF-8 gets its bad bytes replaced by U+FFFD).
BackendMsg backend_msg_from_line(std::string line);

// Reads `fd` to its end on the calling thread: blank lines (only white space) are dropped, every
// other line is sent as a message. At the end of the stream or on a read error it closes `fd` and
// sends Event::EndOfStream. When a send is refused (the receiver has gone) it closes `fd` at once
// and returns without sending Event::EndOfStream. Takes ownership of `fd`.
void run_backend_reader(int fd, base::Channel<Event>& sender);

// Starts one detached thread running run_backend_reader and returns at once. Takes ownership of
// `fd` (a caller whose process handle keeps the pipe passes a duplicate) and of the sender.
// Should no thread be available, the descriptor is closed and Event::EndOfStream sent at once.
void spawn_backend(int fd, std::shared_ptr<base::Channel<Event>> sender);

}  // namespace studio
