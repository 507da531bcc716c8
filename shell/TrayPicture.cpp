/*
 * Draws the tray picture from geometry rather than stored pixels. Sample gives the colour at any
 * point of the 32-unit square by painting layers in order, each replacing what lies under it: a
 * rounded background, a white link of two discs joined by a stroke, then an optional badge.
 * TrayPicturePixels averages 16 samples per pixel into straight ARGB words.
 */
#include "shell/TrayPicture.hpp"

#include <algorithm>
#include <cmath>

namespace linkhub {

namespace {

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

// Projects the point onto the segment and clamps t to 0..1, so a point beyond either end is
// measured to that end. Example: (16,16) against (10,22)-(22,10) gives dx 12, dy -12 and t =
// 144/288 = 0.5, so the nearest point is (16,16) at distance 0.
double DistanceToSegment(double px, double py, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Pulls the point into the rectangle shrunk by radius on every side. Along the straight edges that
// distance is 0; in a corner it is measured to the corner circle's centre. Example: (1.5,1.5) in
// 1..31 with radius 6 clamps to (7,7), about 7.8 away, so the corner is cut off.
bool InRoundedRect(double x, double y, double left, double top, double right, double bottom, double radius)
{
    if (x < left || x > right || y < top || y > bottom)
        return false;
    const double cx = std::clamp(x, left + radius, right - radius);
    const double cy = std::clamp(y, top + radius, bottom - radius);
    return std::hypot(x - cx, y - cy) <= radius;
}

// The colour of one sample point; layers painted in order, each opaque.
Rgba Sample(double x, double y, int index, int level)
{
    static const Rgba backgrounds[] = {{0x5a, 0x6b, 0x7d, 255}, {0x2e, 0x7d, 0x32, 255}, {0x15, 0x65, 0xc0, 255}};
    const Rgba white{255, 255, 255, 255};
    // Alpha starts at 0, so a point outside every shape stays fully transparent.
    Rgba c;
    if (InRoundedRect(x, y, 1, 1, 31, 31, 6))
        c = backgrounds[std::clamp(index, 0, 2)];
    if (DistanceToSegment(x, y, 10, 22, 22, 10) <= 1.5 || std::hypot(x - 9, y - 23) <= 5 ||
        std::hypot(x - 23, y - 9) <= 5)
        c = white;
    if (level > 0) {
        // A badge in the lower right corner: amber "!" or red "x", outlined
        // in white so it reads on any panel.
        const double r = std::hypot(x - 23, y - 23);
        if (r <= 9)
            c = white;
        if (r <= 7)
            c = level == 1 ? Rgba{0xf9, 0xa8, 0x25, 255} : Rgba{0xc6, 0x28, 0x28, 255};
        // Level 1 draws the exclamation stroke and dot; every other positive level draws the
        // cross.
        const bool mark = level == 1 ? DistanceToSegment(x, y, 23, 18.5, 23, 24) <= 1.25 ||
                                           std::hypot(x - 23, y - 27.5) <= 1.25
                                     : DistanceToSegment(x, y, 20, 20, 26, 26) <= 1.25 ||
                                           DistanceToSegment(x, y, 26, 20, 20, 26) <= 1.25;
        if (mark && r <= 7)
            c = white;
    }
    return c;
}

} // namespace

std::vector<std::uint32_t> TrayPicturePixels(TrayPicture picture)
{
    const int index = picture.index, level = picture.level;
    // 4 x 4 samples a pixel smooth the edges.
    constexpr int kSub = 4;
    std::vector<std::uint32_t> pixels(kTrayImageSize * kTrayImageSize);
    for (int py = 0; py < kTrayImageSize; ++py) {
        for (int px = 0; px < kTrayImageSize; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    const Rgba s = Sample(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub, index, level);
                    // Colours are summed weighted by alpha and later divided by the summed alpha,
                    // so transparent samples fade an edge without darkening it. For 4 white
                    // samples of 16, alpha is round(1020/16) = 64 and red is 255*255*4/1020 = 255.
                    r += s.r * s.a;
                    g += s.g * s.a;
                    b += s.b * s.a;
                    a += s.a;
                }
            std::uint32_t out = 0;
            if (a > 0) {
                auto channel = [a](double v) { return static_cast<std::uint32_t>(std::lround(v / a)); };
                const auto alpha = static_cast<std::uint32_t>(std::lround(a / (kSub * kSub)));
                out = alpha << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
            }
            pixels[static_cast<std::size_t>(py * kTrayImageSize + px)] = out;
        }
    }
    return pixels;
}

} // namespace linkhub
