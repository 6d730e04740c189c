// Which files a media transcription takes, and the files that a drop of paths stands for.
// Thread-safe: reads the file system, changes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace studio {

// True when the path's extension, ASCII lower-cased, is one of the audio and video types that a
// file run decodes. A path without an extension, or whose extension is not UTF-8, is not taken.
bool is_supported_media_file(const std::filesystem::path& path);

// The files a drop of `paths` transcribes, in the order of `paths`: a supported file itself; a
// folder's direct entries that are supported files, sorted by path (not recursive, unreadable
// entries skipped); anything else nothing.
std::vector<std::filesystem::path> collect_media_files(const std::vector<std::string>& paths);

}  // namespace studio
