// The settings file: "key=value" lines in "Library/Application Support/Quenda/settings.txt" under
// HOME. Without HOME (unset or empty) there is no settings file: reads give nothing and writes do
// nothing. Errors never reach the caller: an unreadable file reads as no settings and a failed
// write loses only that change.
// Thread rule: called on the UI thread only (one writer); each write replaces the file
// atomically, so a reader elsewhere sees the old or the new file, never a mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace studio {

// The application's folder under HOME ("Library/Application Support/Quenda"), or nothing.
std::optional<std::string> app_support_dir();

// The settings file's path, or nothing without HOME.
std::optional<std::string> settings_path();

// The value of the first line that starts with key + "=", trimmed of white space (a "\r" before
// the line feed is ignored); nothing when no line matches or the file cannot be read.
std::optional<std::string> read_setting(std::string_view key);

// Drops every line of the key and every blank line, appends key + "=" + value and replaces the
// file. Refused (nothing written) when the key is empty or holds "=", or when the key or the value
// holds a carriage return or line feed, so one setting can never inject another; also when the
// file exists but cannot be read, so a write never wipes the other settings.
void write_setting(std::string_view key, std::string_view value);

}  // namespace studio
