#include "host/widgets/ProgramImage.h"

#include <QPainter>
#include <QSvgRenderer>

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

QPixmap ProgramPicture(QSize bounds) {
    QSvgRenderer renderer(QStringLiteral(":/taljscard.svg"));
    return Rendered(renderer, renderer.defaultSize().scaled(bounds, Qt::KeepAspectRatio));
}

} // namespace tal::host
