// The window's own state that the view holds for it. The window code gives these their
// behaviour; the core only keeps them.
// Thread rule: values; UI thread only.
#pragma once

#include <cstdint>

namespace studio {

// Tab of the settings panel; the window alone changes and reads it.
enum class SettingsTab : uint8_t { General = 0 };

// Navigation tabs of the window.
inline constexpr uint8_t kNavLive = 0;
inline constexpr uint8_t kNavVideo = 1;
inline constexpr uint8_t kNavHistory = 2;
inline constexpr uint8_t kNavHistoryEntry = 3;
inline constexpr uint8_t kNavSettings = 4;

// Scroll position of a scrollable list, kept across redraws.
struct ScrollHandle {
  float offset_y = 0;  // points scrolled from the top
  // Set by the view to bring the end of the list into sight; the window's layout scrolls to
  // the bottom on its next pass and clears it.
  bool bottom_requested = false;

  void scroll_to_bottom() { bottom_requested = true; }
};

enum class ListAlignment : uint8_t { Top, Bottom };

// State of a virtual list: how many rows it has, where it is anchored and how far beyond the
// visible area rows are drawn.
struct ListState {
  static constexpr float kDefaultOverdrawPoints = 280;

  uint64_t item_count = 0;
  ListAlignment alignment = ListAlignment::Top;
  float overdraw_points = kDefaultOverdrawPoints;
  ScrollHandle scroll;
};

}  // namespace studio
