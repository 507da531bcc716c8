#include "shell/gui/TrayImages.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace linkhub::gui {

std::vector<QIcon> MakeTrayImages()
{
    // Two linked nodes (the branch and the server) on three backgrounds.
    const QColor backgrounds[] = {QColor(0x5a, 0x6b, 0x7d), QColor(0x2e, 0x7d, 0x32), QColor(0x15, 0x65, 0xc0)};
    std::vector<QIcon> images;
    for (const QColor& bg : backgrounds) {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 22), QPointF(22, 10));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(9, 23), 5, 5);
        p.drawEllipse(QPointF(23, 9), 5, 5);
        p.end();
        images.emplace_back(pm);
    }
    return images;
}

} // namespace linkhub::gui
