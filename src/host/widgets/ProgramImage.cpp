/*
 * Draws one SVG resource afresh at each size wanted instead of scaling a single bitmap, so small
 * icons stay sharp. The icons and the picture share one rendering step on a transparent ground,
 * and QPixmap needs the GUI application to exist first.
 */
#include "host/widgets/ProgramImage.h"

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace tal::host {

namespace {

QPixmap Rendered(QSvgRenderer& renderer, QSize size) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

} // namespace

QIcon ProgramIcon() {
    QSvgRenderer renderer(QStringLiteral(":/taljscard.svg"));
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(Rendered(renderer, QSize(side, side)));
    }
    return icon;
}

QIcon ReadingIcon() {
    QSvgRenderer renderer(QStringLiteral(":/taljscard.svg"));
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = Rendered(renderer, QSize(side, side));
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, std::max(1, side / 16)));
        painter.setBrush(QColor(0xF5, 0x9E, 0x0B));
        // At side 16 the mark is 8: a circle 7 wide from (8, 8), with a pen of 1.
        const int mark = side / 2;
        painter.drawEllipse(side - mark, side - mark, mark - 1, mark - 1);
        // Painting must end before the icon takes its copy.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPixmap ProgramPicture(QSize bounds) {
    QSvgRenderer renderer(QStringLiteral(":/taljscard.svg"));
    return Rendered(renderer, renderer.defaultSize().scaled(bounds, Qt::KeepAspectRatio));
}

} // namespace tal::host
