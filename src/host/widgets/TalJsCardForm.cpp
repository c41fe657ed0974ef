#include "host/widgets/TalJsCardForm.h"

#include "host/widgets/ProgramImage.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <iostream>

namespace tal::host {

namespace {

// A label at its place; widened when the desktop's font needs more room than the place gives,
// so that no text is cut (the window keeps its size).
QLabel* PlacedLabel(QWidget& form, const QString& text, QRect place, int pixelSize) {
    auto* label = new QLabel(text, &form);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setFamily(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    label->setFont(font);
    const QFontMetrics metrics(font);
    place.setWidth(std::min(std::max(place.width(), metrics.horizontalAdvance(text) + 2),
                            form.width() - place.x()));
    place.setHeight(std::max(place.height(), metrics.height()));
    label->setGeometry(place);
    // A click on a label is not a click on the window: only the latter hides it.
    label->setAttribute(Qt::WA_NoMousePropagation);
    return label;
}

} // namespace

TFormTalJsCard::TFormTalJsCard(const TFormSettings& settings)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    BuildLayout(settings);
    BuildTray();
    FAlert = new TDesktopAlert([this](const std::string& message) { Undelivered(message); }, this);
    QTimer::singleShot(settings.TrayGraceMs, this, [this] { CheckTrayHost(); });
}

TFormTalJsCard::~TFormTalJsCard() = default;

void TFormTalJsCard::BuildLayout(const TFormSettings& settings) {
    setWindowTitle(QStringLiteral("Korvane Card"));
    setFixedSize(459, 189);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    FLabel1 = PlacedLabel(*this, QStringLiteral("Lecture de carte à puce"), {208, 24, 210, 23}, 20);
    FLabel2 = PlacedLabel(*this, QStringLiteral("pour le Web"), {256, 56, 107, 23}, 20);
    FLbVersion = PlacedLabel(*this, QString::fromStdString("Version " + settings.Version),
                             {280, 96, 62, 13}, 11);
    FImage1 = new QLabel(this);
    FImage1->setGeometry(12, 2, 148, 145);
    FImage1->setAlignment(Qt::AlignCenter);
    FImage1->setPixmap(ProgramPicture(FImage1->size()));
    FImage1->setAttribute(Qt::WA_NoMousePropagation);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
}

void TFormTalJsCard::BuildTray() {
    FPopupMenu = new QMenu(this);
    FAPropos = FPopupMenu->addAction(QStringLiteral("A propos"));
    FPopupMenu->addSeparator();
    FQuitter = FPopupMenu->addAction(QStringLiteral("Quitter"));
    QObject::connect(FAPropos, &QAction::triggered, this, [this] { AProposClick(); });
    QObject::connect(FQuitter, &QAction::triggered, this, [this] { QuitterClick(); });

    FTrayIcon = new QSystemTrayIcon(ProgramIcon(), this);
    FTrayIcon->setToolTip(QStringLiteral("TalJsCard"));
    FTrayIcon->setContextMenu(FPopupMenu);
    // A plain click on the icon shows the about window; the context click opens the menu
    // alone (showing the window then would take the menu away before the user can choose).
    QObject::connect(FTrayIcon, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             JvTrayIcon1Click();
                         }
                     });
    FTrayIcon->show();
}

void TFormTalJsCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (FFirstShow) {
        // Shown once as the program starts, then out of sight: the hide is posted so that it
        // comes after the show has been carried out.
        FFirstShow = false;
        QMetaObject::invokeMethod(
            this, [this] { WMHideMainWindow(); }, Qt::QueuedConnection);
    }
}

void TFormTalJsCard::mousePressEvent(QMouseEvent* event) {
    // FormClick: a click on the window itself hides it.
    event->accept();
    hide();
}

void TFormTalJsCard::JvTrayIcon1Click() {
    show();
    raise();
}

void TFormTalJsCard::AProposClick() {
    show();
    raise();
    activateWindow();
}

void TFormTalJsCard::QuitterClick() {
    close();
    if (FOnQuit) {
        FOnQuit();
    } else {
        QCoreApplication::quit();
    }
}

void TFormTalJsCard::ShowAlert(const std::string& message) {
    if (FLog) {
        FLog("Alerte : " + message);
    }
    FAlert->Show(message);
}

void TFormTalJsCard::ShowLastingAlert(const std::string& message) {
    if (FLog) {
        FLog("Alerte : " + message);
    }
    FAlert->Show(message, true);
}

void TFormTalJsCard::ShowReading(bool reading) {
    FTrayIcon->setToolTip(reading ? QString::fromUtf8(ReadingToolTip)
                                  : QStringLiteral("TalJsCard"));
    FTrayIcon->setIcon(reading ? ReadingIcon() : ProgramIcon());
}

void TFormTalJsCard::CheckTrayHost() {
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !FToldNoTray) {
        FToldNoTray = true;
        ShowAlert(NoTrayAlert);
    }
}

void TFormTalJsCard::Undelivered(const std::string& message) {
    if (QSystemTrayIcon::isSystemTrayAvailable() && FTrayIcon->isVisible()) {
        FTrayIcon->showMessage(QString::fromUtf8(AlertHeader), QString::fromStdString(message),
                               QSystemTrayIcon::Information, AlertDurationMs);
    } else if (FLastResort) {
        FLastResort(message);
    } else {
        WriteAlertLine(std::cerr, message);
    }
}

} // namespace tal::host
