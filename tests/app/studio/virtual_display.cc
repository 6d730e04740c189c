/*
 * Starts a private Xvfb server for a test and lets the test find, measure and close windows on it.
 * start() spawns the server, reads the display number from its output and then probes until a
 * client can connect, with one deadline for both waits. The other functions share no state: each
 * takes the display name and opens its own connection or runs an X command-line tool. The
 * hexadecimal id that find_window returns is what window_size_hints and request_window_close
 * expect.
 */
#include "tests/app/studio/virtual_display.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace studio::testing {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(30);

bool accepts_connections(const std::string& display) {
  // xcb_connect returns an object even when it fails, so the error has to be queried, and the
  // object must be released in either case.
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

std::string run_tool(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  auto output = base::run_process(options, std::chrono::seconds(10));
  // A tool that could not be run yields an empty string, which find_window turns into "not found";
  // callers can therefore simply poll. The exit status is not looked at.
  return output ? output->out : std::string();
}

}  // namespace

base::Result<VirtualDisplay> VirtualDisplay::start() {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) {
    return base::fail("test", -1, "Xvfb is missing (Debian package xvfb)");
  }
  base::SpawnOptions options;
  // The server picks a free display number itself and writes it once it accepts connections,
  // so tests that start servers at the same time never race for one number. -noreset: the
  // readiness probe is the server's only client and would otherwise trigger a reset that
  // refuses the program under test for a moment.
  options.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten",   "tcp",
                  "-noreset",      "-screen",    "0", "1280x1024x24"};
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto server = base::ChildProcess::spawn(options);
  if (!server) return std::unexpected(server.error());
  std::string number;
  const auto give_up = std::chrono::steady_clock::now() + kReadyLimit;
  // One read may deliver only part of the number, so "1" could still become "12"; the newline
  // marks it as complete.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("test", -1, "Xvfb never told its display number");
    pollfd ready{server->stdout_fd(), POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check, which ends the loop.
    // The remaining time is at most 30000 ms, so it fits poll's int.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[32];
    const ssize_t got = ::read(server->stdout_fd(), buffer, sizeof buffer);
    // Zero bytes means the server closed its output, so waiting longer would be pointless.
    if (got <= 0) return base::fail("test", -1, "Xvfb ended before it was ready");
    number.append(buffer, static_cast<size_t>(got));
  }
  // Output "99\n" becomes the display name ":99".
  const std::string name = ":" + number.substr(0, number.find('\n'));
  while (!accepts_connections(name)) {
    // try_wait() ends the wait early when the server has already exited.
    if (std::chrono::steady_clock::now() > give_up || server->try_wait()) {
      return base::fail("test", -1, "Xvfb never accepted connections on " + name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return VirtualDisplay(name, std::move(*server));
}

xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
  // The 0 asks the server to create the atom if nobody has used the name yet. The reply is heap
  // memory owned by the caller, so the atom is copied out before free; a failed request gives
  // XCB_ATOM_NONE.
  auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

std::optional<WindowInfo> find_window(const std::string& display, const std::string& title) {
  const std::string tree = run_tool({"xwininfo", "-display", display, "-root", "-tree"});
  // 0x200006 "Zelo Viza": ("caption_studio" "caption_studio")  860x580+210+222  +210+222
  const std::regex line(
      "(0x[0-9a-f]+) \"" + title +
      "\": \\([^)]*\\)\\s+(\\d+)x(\\d+)[+-]\\d+[+-]\\d+\\s+\\+?(-?\\d+)\\+?(-?\\d+)");
  std::smatch match;
  if (!std::regex_search(tree, match, line)) return std::nullopt;
  return WindowInfo{match[1], std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
                    std::stoi(match[5])};
}

std::string window_size_hints(const std::string& display, const std::string& window_id) {
  return run_tool({"xprop", "-display", display, "-id", window_id, "WM_NORMAL_HINTS"});
}

bool request_window_close(const std::string& display, const std::string& window_id) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  // Base 16 accepts the "0x" prefix that find_window's id carries; text that is not a number makes
  // stoul throw.
  const auto window = static_cast<xcb_window_t>(std::stoul(window_id, nullptr, 16));
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  // By X convention this message asks the program to close the window itself, so its normal quit
  // path runs instead of its connection being cut.
  event.type = intern_atom(connection, "WM_PROTOCOLS");
  event.data.data32[0] = intern_atom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server sends the event to the client that created the window,
  // whatever events that client selected.
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  // The request is only buffered until this flush, and disconnecting first could lose it. True
  // means the request was written, not that the window has closed.
  const bool ok = xcb_flush(connection) > 0;
  xcb_disconnect(connection);
  return ok;
}

}  // namespace studio::testing
