#pragma once
// The tray's pictures, drawn at start-up (no image files to ship or lose):
// two linked nodes, the branch and the server, computed pixel by pixel so that
// both windows draw the same picture and neither needs a drawing library.
#include <cstdint>
#include <vector>

namespace linkhub {

constexpr int kTrayImageSize = 32;

// Which picture the tray shows: `index` picks one of the three backgrounds;
// `level` marks it for a recorded state of warning (1) or failing (2), 0
// leaves it plain.
struct TrayPicture {
    int index = 2;
    int level = 0;
    bool operator==(const TrayPicture&) const = default;
};

// Straight (not premultiplied) 0xAARRGGBB pixels, kTrayImageSize square, row
// by row from the top.
std::vector<std::uint32_t> TrayPicturePixels(TrayPicture picture);

} // namespace linkhub
