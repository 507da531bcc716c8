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

QIcon MakeStateTrayImage(int level)
{
    QPixmap pm = MakeTrayImages()[2].pixmap(32, 32);
    if (level <= 0)
        return QIcon(pm);
    // A badge in the lower right corner: amber "!" or red "x", outlined in
    // white so it reads on any panel.
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(level == 1 ? QColor(0xf9, 0xa8, 0x25) : QColor(0xc6, 0x28, 0x28));
    p.drawEllipse(QPointF(23, 23), 8, 8);
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    if (level == 1) {
        p.drawLine(QPointF(23, 18.5), QPointF(23, 24));
        p.drawPoint(QPointF(23, 27.5));
    } else {
        p.drawLine(QPointF(20, 20), QPointF(26, 26));
        p.drawLine(QPointF(26, 20), QPointF(20, 26));
    }
    p.end();
    return QIcon(pm);
}

} // namespace linkhub::gui
