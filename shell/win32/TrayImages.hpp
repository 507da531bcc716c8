#pragma once
// The tray's images, drawn at start-up (no image files to ship or lose): the
// same two linked nodes as the Qt face, computed pixel by pixel so that the
// Windows build needs no drawing library.
#include <cstdint>
#include <vector>

namespace linkhub::win {

constexpr int kTrayImageSize = 32;

// Straight (not premultiplied) 0xAARRGGBB pixels, row by row from the top.
// `index` picks one of the three backgrounds; `level` marks the image for a
// recorded state of warning (1) or failing (2), 0 leaves it plain.
std::vector<std::uint32_t> TrayImagePixels(int index, int level);

} // namespace linkhub::win
