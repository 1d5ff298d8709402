/*
 * Paints the pictures with QPainter from coordinates given as fractions of the side length, so
 * shapes and line widths keep their proportions at any size. PlugImage lays the state dot over the
 * plug, and ProgramIcon lays that finished picture over a tile, once for each icon size.
 */
#include "app/TPictures.h"

#include <QPainter>
#include <QPainterPath>

namespace {

void drawPlug(QPainter &p, qreal s)
{
    p.setPen(QPen(QColor(60, 60, 60), s * 0.03));
    // Cable leaving to the top right.
    QPainterPath cable;
    // The cable is drawn first, so that the shell painted afterwards covers its round end at the
    // top edge.
    cable.moveTo(s * 0.62, s * 0.36);
    cable.cubicTo(s * 0.78, s * 0.22, s * 0.80, s * 0.12, s * 0.95, s * 0.05);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(70, 70, 70), s * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    // The connector shell: a trapezoid like a D-sub plug, seen from the front.
    QPainterPath shell;
    shell.moveTo(s * 0.10, s * 0.36);
    shell.lineTo(s * 0.86, s * 0.36);
    shell.lineTo(s * 0.76, s * 0.72);
    shell.lineTo(s * 0.20, s * 0.72);
    shell.closeSubpath();
    p.setPen(QPen(QColor(70, 70, 70), s * 0.03));
    p.setBrush(QColor(170, 170, 170));
    p.drawPath(shell);
    // Two rows of pins.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 80, 80));
    const qreal r = s * 0.035;
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(s * (0.22 + 0.13 * i), s * 0.47), r, r);
    // Starts half a step further right than the row above (0.285 = 0.22 + 0.13 / 2), so its four
    // pins sit between the upper five.
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(s * (0.285 + 0.13 * i), s * 0.60), r, r);
}

} // namespace

QPixmap PlugImage(int index, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    drawPlug(p, size);
    // Any index other than 1 gives the red dot.
    const QColor dot = index == 1 ? QColor(0, 170, 0) : QColor(220, 0, 0);
    p.setPen(QPen(Qt::white, size * 0.03));
    p.setBrush(dot);
    // With its white rim the dot spans 0.015 to 0.385 of the width, so it is not cut off at the
    // edge.
    p.drawEllipse(QPointF(size * 0.20, size * 0.80), size * 0.17, size * 0.17);
    return pixmap;
}

QPixmap PlaySignImage(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(QColor(0, 0, 255));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const qreal s = size;
    const QPointF triangle[3] = {{s * 0.30, s * 0.20}, {s * 0.80, s * 0.50}, {s * 0.30, s * 0.80}};
    p.drawPolygon(triangle, 3);
    return pixmap;
}

QIcon ProgramIcon(int index)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 90, 160));
        p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.18, size * 0.18);
        p.drawPixmap(0, 0, PlugImage(index, size));
        // Ends the painting before the icon takes the pixmap, so no painter is still active on it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
