/*
 * Paints the console's small images with QPainter instead of loading them from files. Two shapes,
 * a dot and an envelope, are coloured by index, and the program icon is a speech bubble drawn
 * apart.
 */
#include "console/ui/Icons.h"

#include <QPainter>
#include <QPainterPath>

namespace talvo::console {

namespace {

QPixmap Dot(const QColor& fill, int size, bool ring) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(fill.darker(150), 1));
    p.setBrush(ring ? QBrush(Qt::white) : QBrush(fill));
    // The 1.5 inset leaves room for the outline: at size 16 the circle runs from 1.5 to 14.5, and
    // the ring's inner dot from 4.8 to 11.2, both centred on 8.
    p.drawEllipse(QRectF(1.5, 1.5, size - 3, size - 3));
    if (ring) {
        p.setBrush(fill);
        p.drawEllipse(QRectF(size * 0.3, size * 0.3, size * 0.4, size * 0.4));
    }
    return pm;
}

QPixmap Envelope(const QColor& colour, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(160), 1));
    p.setBrush(colour);
    QRectF r(1.5, size * 0.2, size - 3, size * 0.6);
    p.drawRect(r);
    // The two flap lines meet in the middle of the rectangle.
    p.drawLine(r.topLeft(), QPointF(r.center().x(), r.center().y()));
    p.drawLine(r.topRight(), QPointF(r.center().x(), r.center().y()));
    return pm;
}

}  // namespace

QPixmap StatusImage(int index, int size) {
    switch (index) {
        case 0: return Dot(QColor(40, 170, 60), size, false);
        case 1: return Dot(QColor(40, 120, 220), size, true);
        case 2: return Dot(QColor(210, 50, 50), size, false);
        case 3: return Dot(QColor(150, 150, 150), size, true);
        case 4: return Envelope(QColor(120, 200, 120), size);
        case 5: return Envelope(QColor(220, 120, 120), size);
        // An unknown index gives a null pixmap.
        default: return {};
    }
}

QIcon SmsTypeImage(int index) {
    switch (index) {
        case 0: return QIcon(Envelope(QColor(120, 170, 230), 16));
        case 2: return QIcon(Envelope(QColor(240, 200, 90), 16));
        // Index 1 and unknown ones share the grey envelope.
        default: return QIcon(Envelope(QColor(200, 200, 200), 16));
    }
}

QIcon ProgramIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 110, 200));
    p.drawRoundedRect(QRectF(2, 4, 28, 20), 5, 5);
    QPainterPath tail;
    // The tail starts at 22, inside the bubble that ends at 24, so no gap shows between them.
    tail.moveTo(8, 22);
    tail.lineTo(8, 30);
    tail.lineTo(15, 22);
    p.drawPath(tail);
    p.setPen(QPen(Qt::white, 2));
    for (int x : {10, 16, 22}) p.drawPoint(x, 14);
    return QIcon(pm);
}

}  // namespace talvo::console
