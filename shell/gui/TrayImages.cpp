/*
 * Turns the computed tray pixels into Qt icons: the pixels are copied into a QImage, which becomes
 * a pixmap and then an icon. Two helpers make the plain set and the badged normal image.
 */
#include "shell/gui/TrayImages.hpp"

#include <QImage>
#include <QPixmap>

#include <cstring>

namespace linkhub::gui {

QIcon TrayIcon(TrayPicture picture)
{
    const auto pixels = TrayPicturePixels(picture);
    // Straight 0xAARRGGBB words are what QImage::Format_ARGB32 holds.
    QImage image(kTrayImageSize, kTrayImageSize, QImage::Format_ARGB32);
    // Copied row by row through scanLine, the QImage's own address for each row.
    for (int y = 0; y < kTrayImageSize; ++y)
        std::memcpy(image.scanLine(y), pixels.data() + static_cast<std::size_t>(y * kTrayImageSize),
                    kTrayImageSize * sizeof pixels[0]);
    return QIcon(QPixmap::fromImage(image));
}

std::vector<QIcon> MakeTrayImages()
{
    std::vector<QIcon> images;
    for (int i = 0; i < 3; ++i)
        images.push_back(TrayIcon({i, 0}));
    return images;
}

QIcon MakeStateTrayImage(int level) { return TrayIcon({2, level}); }

} // namespace linkhub::gui
