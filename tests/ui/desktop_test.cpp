// The dialogs as a desktop user meets them: every control named for a screen reader (each name
// once in its window), the settings in tabs that Tab walks in the order they are seen, a settings
// dialog that keeps fitting a small screen however many rows it gets, and an about box that
// reads in a dark theme.
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QtTest>

#include <memory>

#include "about_dlg.h"
#include "dialog_test_support.h"
#include "hyperlink_ctrl.h"
#include "message_sheet.h"
#include "preview_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/accessible_names.h"
#include "ui_texts.h"

namespace {

struct CSettingsFixture {
    CSettingsFixture()
    {
        for (const char* name : {"/tmp/news.msg", "/tmp/note.msg"}) {
            CMailMessage message;
            message.filePath = name;
            list.Add(message);
        }
    }
    CMessageList list;
    CMemorySettingsStore store;
    CConnectionSettings settings{"smtp.example.org", "pop.example.org", "ann", "secret", 0, 0, 1, 0};
};

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }

    void everyControlHasAName()
    {
        CDialogHooks hooks;
        CSettingsFixture f;
        CSettingsDlg settings(f.settings, f.list, f.store, 0);
        CMailMessage message;
        CMessageSheet sheet(message);
        CPreviewDlg preview(2, [](int) { return CPreviewPage{}; }, nullptr, [] {});
        CAboutDlg about(QStringLiteral("1.0"));
        for (QWidget* window : std::initializer_list<QWidget*>{&settings, &sheet, &preview, &about}) {
            const QStringList faults = Unnamed(*window);
            QVERIFY2(faults.isEmpty(), qPrintable(QString::fromLatin1(window->metaObject()->className()) + ": " +
                                                  faults.join(QStringLiteral("; "))));
        }
    }

    // Tab from the tabs walks each page's fields as they stand, a row added later among them,
    // then the dialog's buttons.
    void tabFollowsTheEye()
    {
        CDialogHooks hooks;
        CSettingsFixture f;
        CSettingsDlg dialog(f.settings, f.list, f.store, 0);
        auto* added = new QLineEdit;
        added->setObjectName(QStringLiteral("added"));
        dialog.AddRow(CSettingsDlg::Tab::Sending, QStringLiteral("Added:"), added);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        QVERIFY(tabs);
        QStringList seen;
        for (int page = 0; page < tabs->count(); ++page) {
            tabs->setCurrentIndex(page);
            tabs->setFocus(Qt::TabFocusReason);
            QStringList walked;
            for (int i = 0; i < 12; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget* focus = QApplication::focusWidget();
                if (auto* button = qobject_cast<QPushButton*>(focus); button && !button->objectName().size())
                    break;   // the dialog's buttons: the page is done
                walked << focus->objectName();
            }
            seen << walked.join(QLatin1Char(' '));
        }
        QCOMPARE(seen, (QStringList{"smtpServer smtpSecurity popServer popSecurity useMapi bounceMailbox "
                                    "bounceMailboxUser bounceFolder",
                                    "userName password passwordAgain checkPop signInMethod keyring passwordCommand",
                                    "connections discardDuplicates copiesPerMinute copiesPerHour copiesPerDay "
                                    "recipientsPerDay sendingHours retries added",
                                    "modernHeaders dkimDomain dkimSelector dkimKeyFile"}));
    }

    // Many more rows than today's (sign-in, limits and signing are coming): the page scrolls and
    // the dialog, its buttons with it, still fits a 1280x720 screen.
    void settingsKeepFittingASmallScreen()
    {
        CDialogHooks hooks;
        CSettingsFixture f;
        CSettingsDlg dialog(f.settings, f.list, f.store, 0);
        for (auto tab : {CSettingsDlg::Tab::Server, CSettingsDlg::Tab::SignIn, CSettingsDlg::Tab::Sending,
                         CSettingsDlg::Tab::Advanced})
            for (int i = 0; i < 25; ++i)
                dialog.TabForm(tab)->addRow(QStringLiteral("Row %1:").arg(i), new QLineEdit);
        const QSize needed = dialog.minimumSizeHint().expandedTo(dialog.minimumSize());
        QVERIFY2(needed.width() <= 1280 && needed.height() <= 720,
                 qPrintable(QStringLiteral("%1x%2").arg(needed.width()).arg(needed.height())));
        dialog.resize(dialog.sizeHint().boundedTo(QSize(1280, 720)));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        QVERIFY(dialog.rect().contains(QRect(ok->mapTo(&dialog, QPoint(0, 0)), ok->size())));
        // Nothing is cut off at the side: every page is as wide as its fields need.
        auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QApplication::processEvents();
            auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(i));
            QVERIFY(scroll->viewport()->width() >= scroll->widget()->minimumSizeHint().width());
        }
    }

    // In a dark theme the about box's lines, frame and links are drawn in the theme's colours,
    // so each stands out from the window.
    void aboutBoxReadsInADarkTheme()
    {
        const QPalette light = QApplication::palette();
        QPalette dark = light;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        dark.setColor(QPalette::Link, QColor(120, 170, 255));
        dark.setColor(QPalette::LinkVisited, QColor(200, 150, 255));
        QApplication::setPalette(dark);
        QPixmap green(CIconFrame::kIconSize, CIconFrame::kIconSize);
        green.fill(QColor(0, 160, 0));
        CAboutDlg about(QStringLiteral("1.0"), nullptr, QIcon(green));
        const QImage shot = about.grab().toImage();
        QStringList darkLines;
        for (QFrame* frame : about.findChildren<QFrame*>()) {
            if (frame->frameShape() != QFrame::HLine)
                continue;
            const QImage line = frame->grab().toImage();
            int light = 0;
            for (int y = 0; y < line.height(); ++y)
                light += QColor(line.pixel(line.width() / 2, y)).lightness() > 128;
            if (light == 0)
                darkLines << frame->objectName();
        }
        QApplication::setPalette(light);
        QCOMPARE(darkLines.size(), 0);
        auto* link = about.findChild<CHyperlinkCtrl*>(QStringLiteral("webLink"));
        QCOMPARE(link->TextColor(), QColor(120, 170, 255));
        auto* frame = about.findChild<CIconFrame*>(QStringLiteral("iconFrame"));
        const QPoint corner = frame->mapTo(&about, QPoint(0, 0)) * shot.devicePixelRatio();
        QVERIFY(QColor(shot.pixel(corner)).lightness() > 128);   // the frame's outline
    }
};

QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
