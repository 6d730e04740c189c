// Lists the running applications offered for per-application capture: the capture tool's
// "--list-apps" JSON first, else the X11 desktop's window list, ordered so that meeting and chat
// programs come first and web browsers next.
// Thread-safe: no shared state; list_audio_apps_blocking runs child processes and must not run on
// the UI thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/audio_app_info.h"
#include "app/core/executable_locators.h"

namespace studio {

// Each listing child is killed when it has not finished within this time.
inline constexpr std::chrono::seconds kAppListChildLimit{5};

// Drops pid <= 0 and blank names, sorts by rank (meeting and chat 0, browsers 1, others 2) then
// by name byte by byte, stably, and drops an entry whose pid equals its kept neighbour's.
void sort_and_dedup_audio_apps(std::vector<AudioAppInfo>& apps);

// The capture tool's output: nothing unless it is one JSON array of objects with an integer
// "pid" (32-bit), a string "name" and an optional string "bundle_id", no key repeated.
std::optional<std::vector<AudioAppInfo>> parse_list_apps_json(std::string_view output);

// The fallback's three lists ("pid, pid, name, name, id, id"), unsorted; the application's own
// process and entries without a valid pid are skipped.
std::vector<AudioAppInfo> parse_osascript_app_list(std::string_view output);

// The first existing of $RECORDER_AUDIO_TAP, EXE/../Resources/loopback_capture,
// EXE/loopback_capture and DEV/../loopback_capture.
std::optional<std::string> resolve_audio_tap_bin(const LocatorRoots& roots);

// The X11 desktop's top-level windows as the fallback's three-list text (pid, title, WM_CLASS
// class), or nothing when the window list cannot be read.
std::optional<std::string> desktop_window_app_list();

// The capture tool's list when it answers, else the desktop list; never fails.
std::vector<AudioAppInfo> list_audio_apps_blocking(const LocatorRoots& roots);
std::vector<AudioAppInfo> list_audio_apps_blocking();

}  // namespace studio
