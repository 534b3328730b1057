// Every window on a small screen: a 1280x720 X server with a window manager (and, run again with
// QT_SCALE_FACTOR=2, a 2560x1440 one showing the same 1280x720 of room), each window opened as a
// user opens it, in the states that make it grow: the settings on every page, its Help, OAuth
// chosen with a sign-in that failed with a long text, the message editor, the do-not-send list,
// the about box, and the progress dialog waiting for its sending hours. At every step each
// top-level window must lie within the screen's free area; and no text may be cut: the sign-in's
// failure wraps within its page, no page is wider than its view, "Sign in…" is in sight without
// scrolling, and the progress dialog is as tall as its wait text and its Cancel need.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <ctime>
#include <memory>

#include "about_dlg.h"
#include "do_not_send_dlg.h"
#include "message_sheet.h"
#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "signin_fields.h"
#include "storage/settings_store.h"
#include "support/club_list.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

// The button of `window` with that object name, as the tests find controls added since.
QPushButton* Named(QWidget* window, const char* name) { return window->findChild<QPushButton*>(QLatin1String(name)); }

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

QString Describe(QWidget* window)
{
    const QRect frame = window->frameGeometry();
    return QStringLiteral("%1 \"%2\" %3x%4 at %5,%6")
        .arg(QLatin1String(window->metaObject()->className()), window->windowTitle())
        .arg(frame.width())
        .arg(frame.height())
        .arg(frame.x())
        .arg(frame.y());
}

// The part of `widget` on the screen, in global coordinates.
QRect OnScreen(QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// Whether every line of `label` has the height it needs at its width.
bool Whole(QLabel* label) { return label->height() >= label->heightForWidth(label->width()); }

}  // namespace

class FitX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        // What a user of a 1280x720 screen has, at either scale.
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720));
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
    }

    void init()
    {
        folder = std::make_unique<CScratchFolder>();
        list = WriteClubList(folder->Path(), smtp.Port(), kUser, kPassword);
        settings = CMemorySettingsStore();
        misfits.clear();
        input.Clear();
        waiting.invalidate();
    }

    void cleanup()
    {
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QStringLiteral("; "))));
        folder.reset();
    }

    // Settings: every page, then Help, then OAuth chosen and a sign-in that fails with a long
    // text; then Edit, the editor's pages.
    void theSettingsFitWhateverTheyShow()
    {
        // An issuer nobody answers at: the failure names it, and it is long.
        settings.texts["OAuth issuer"] =
            "https://127.0.0.1:1/realms/the-mail-senders-of-the-club/protocol/openid-connect/discovery";
        settings.texts["OAuth client"] = "quillet-desktop-client";
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        enum { kOpen, kPages, kHelp, kHelpShown, kOAuth, kSignIn, kFailed, kEdit, kSheet, kOver } state = kOpen;
        int page = 0, sheetPages = 0;
        QPointer<CSettingsDlg> dialog;
        QStringList cut, pagesSeen;
        QString helpSeen, failure;
        bool signInInSight = false;
        const bool finished = RunScript(window, [&] {
            Watch();
            QWidget* modal = QApplication::activeModalWidget();
            if (!dialog)
                dialog = TopLevel<CSettingsDlg>();
            auto* tabs = dialog ? dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs")) : nullptr;
            auto* buttons = dialog ? dialog->findChild<QDialogButtonBox*>() : nullptr;
            switch (state) {
            case kOpen:
                if (Showing(&window) && modal == &window) {
                    input.Sent(Click(window.settingsButton), __LINE__);
                    state = kPages;
                }
                return true;
            case kPages:
                if (!dialog || modal != dialog || !Showing(dialog))
                    return true;
                if (tabs->currentIndex() != page) {
                    input.Sent(ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(page).center()), __LINE__);
                    return true;
                }
                // The page up, its buttons in sight, nothing wider than its view.
                if (!Inside(buttons->button(QDialogButtonBox::Ok)))
                    cut << QStringLiteral("OK off the screen on page %1").arg(page);
                cut << Sideways(tabs->currentWidget());
                pagesSeen << tabs->tabText(page);
                if (++page == tabs->count()) {
                    input.Sent(Click(buttons->button(QDialogButtonBox::Help)), __LINE__);
                    state = kHelp;
                }
                return true;
            case kHelp:
                if (auto* help = qobject_cast<QDialog*>(modal); help && help->objectName() == QLatin1String("settingsHelp") &&
                                                                 Showing(help)) {
                    auto* text = help->findChild<QPlainTextEdit*>();
                    helpSeen = text->toPlainText().left(12);
                    auto* ok = help->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
                    if (!Inside(ok))
                        cut << QStringLiteral("the help's OK off the screen");
                    input.Sent(PressKeys(help, {"Return"}), __LINE__);
                    state = kHelpShown;
                }
                return true;
            case kHelpShown:
                if (modal != dialog)
                    return true;
                input.Sent(ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(int(CSettingsDlg::Tab::SignIn)).center()), __LINE__);
                state = kOAuth;
                return true;
            case kOAuth:
                if (tabs->currentIndex() != int(CSettingsDlg::Tab::SignIn))
                    return true;
                // "Sign in with:" by its key, then the next choice: OAuth 2.0.
                input.Sent(PressKeys(dialog, {"alt+g", "Down"}), __LINE__);
                state = kSignIn;
                return true;
            case kSignIn: {
                auto* button = dialog->findChild<QPushButton*>(QStringLiteral("signInButton"));
                auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
                signInInSight = button->isVisible() && scroll->verticalScrollBar()->value() == 0 &&
                                button->visibleRegion().boundingRect() == button->rect() && Inside(button);
                // The dialog grows for the rows OAuth shows as the window manager lets it.
                if (!Settled(signInInSight))
                    return true;
                input.Sent(Click(button), __LINE__);
                state = kFailed;
                return true;
            }
            case kFailed: {
                auto* status = dialog->findChild<QLabel*>(QStringLiteral("signInStatus"));
                if (!status->text().contains(QLatin1String("127.0.0.1")))
                    return true;
                failure = status->text().remove(QChar(0x200B));   // the breaks a long URL may take
                // Laid out anew for the text.
                if (!Settled(Whole(status) && Sideways(tabs->currentWidget()).isEmpty()))
                    return true;
                cut << Sideways(tabs->currentWidget());
                if (!Whole(status))
                    cut << QStringLiteral("the sign-in failure is cut: %1 of %2 pixels")
                               .arg(status->height())
                               .arg(status->heightForWidth(status->width()));
                state = kEdit;
                return true;
            }
            case kEdit:
                input.Sent(Click(dialog->findChild<QPushButton*>(QStringLiteral("editMessage"))), __LINE__);
                state = kSheet;
                return true;
            case kSheet:
                // Each of its pages in turn, as Ctrl+Tab brings them, each watched; then Escape.
                if (auto* sheet = TopLevel<CMessageSheet>(); sheet && Showing(sheet) && modal == sheet) {
                    if (++sheetPages < 3) {
                        input.Sent(PressKeys(sheet, {"ctrl+Tab"}), __LINE__);
                        return true;
                    }
                    input.Sent(PressKeys(sheet, {"Escape"}), __LINE__);
                    state = kOver;
                }
                return true;
            case kOver:
                if (modal == dialog) {
                    input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                } else if (modal == &window) {
                    input.Sent(Click(window.doneButton), __LINE__);
                    return false;
                }
                return true;
            }
            return false;
        }, 90000);
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1, failure \"%2\"; %3").arg(state).arg(failure, input.Lost())));
        QVERIFY2(input.Empty(), qPrintable(input.Lost()));
        QCOMPARE(pagesSeen, (QStringList{"Server", "Sign-in", "Sending", "Advanced"}));
        QCOMPARE(helpSeen, QStringLiteral("Message List"));
        QVERIFY2(signInInSight, "\"Sign in...\" is not in sight without scrolling");
        QVERIFY2(failure.contains(QLatin1String("the-mail-senders")), qPrintable(failure));
        cut.removeAll(QString());
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }

    // Sending hours that are not now: the run waits, and the progress dialog says until when in
    // full, its Cancel as large as it wants to be; Cancel ends the wait.
    void theProgressDialogGrowsToItsWaitText()
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char hours[32];
        std::snprintf(hours, sizeof hours, "%02d:00-%02d:00", (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24);
        settings.texts["Sending hours"] = hours;
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        int state = 0;
        QString waiting;
        QStringList cut;
        QPointer<QMessageBox> answered;
        const bool finished = RunScript(window, [&] {
            Watch();
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window) && modal == &window) {
                input.Sent(Click(window.sendButton), __LINE__);
                state = 1;
            } else if (auto* progress = TopLevel<CProgressDlg>(); state == 1 && progress) {
                auto* label = progress->findChild<QLabel*>(QStringLiteral("waiting"));
                if (!label || !label->isVisible() || label->text().isEmpty())
                    return true;
                QPushButton* cancel = progress->CancelButton();
                const bool squashed = cancel->height() < cancel->sizeHint().height() ||
                                      cancel->width() < cancel->sizeHint().width();
                // The window manager's answer to the new size.
                if (!Settled(Whole(label) && !squashed))
                    return true;
                waiting = label->text();
                if (!Whole(label))
                    cut << QStringLiteral("the wait text is cut: %1 of %2 pixels").arg(label->height()).arg(label->heightForWidth(label->width()));
                if (squashed)
                    cut << QStringLiteral("Cancel squashed to %1x%2").arg(cancel->width()).arg(cancel->height());
                if (!Inside(cancel))
                    cut << QStringLiteral("Cancel off the screen");
                input.Sent(Click(cancel), __LINE__);
                state = 2;
            } else if (state == 2 && box && box != answered) {
                answered = box;
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 3;
            } else if (state == 3 && modal == &window && !window.Running()) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 90000);
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1").arg(state)));
        QVERIFY2(input.Empty(), qPrintable(input.Lost()));
        QVERIFY2(waiting.startsWith(QStringLiteral("Outside the sending hours ") + QLatin1String(hours)), qPrintable(waiting));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    }

    // The do-not-send list, the about box and the message box of a failed scan.
    void theOtherWindowsFit()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // The POP server's port is one nobody listens on.
        window.context->popSession.SetServer("127.0.0.1", ClosedPort());
        int state = 0;
        QStringList seen;
        QPointer<QMessageBox> answered;
        const bool finished = RunScript(window, [&] {
            Watch();
            QWidget* modal = QApplication::activeModalWidget();
            auto* list = TopLevel<CDoNotSendDlg>();
            if (state == 0 && Showing(&window) && modal == &window) {
                input.Sent(Click(Named(&window, "doNotSend")), __LINE__);
                state = 1;
            } else if (state == 1 && list && modal == list) {
                seen << list->windowTitle();
                input.Sent(Click(Named(list, "scan")), __LINE__);
                state = 2;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 2 && box && Showing(box)) {
                seen << QStringLiteral("box");
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 3;
            } else if (state == 3 && list && modal == list) {
                input.Sent(PressKeys(list, {"Escape"}), __LINE__);
                state = 4;
            } else if (state == 4 && modal == &window) {
                input.Sent(PressKeys(&window, {"F1"}), __LINE__);
                state = 5;
            } else if (auto* about = TopLevel<CAboutDlg>(); state == 5 && about && modal == about) {
                seen << QStringLiteral("about");
                input.Sent(PressKeys(about, {"Escape"}), __LINE__);
                state = 6;
            } else if (state == 6 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000);
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1").arg(state)));
        QVERIFY2(input.Empty(), qPrintable(input.Lost()));
        QCOMPARE(seen, (QStringList{"Do-not-send list", "box", "about"}));
    }

private:
    // Whether a step may look at a window that changes its size: once `good` holds, or after a
    // while in which it never came to hold (then the step finds the fault). Each call with
    // `good` true starts the next wait anew.
    bool Settled(bool good)
    {
        if (!waiting.isValid())
            waiting.start();
        if (!good && !waiting.hasExpired(5000))
            return false;
        waiting.invalidate();
        return true;
    }

    // Notes every shown top-level window that does not lie within the screen's free area.
    void Watch()
    {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // A window being mapped may not have its size yet: it is judged once it has.
            if (!Showing(window) || window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip ||
                window->frameGeometry().isEmpty())
                continue;
            const QRect room = window->screen()->availableGeometry();
            const QString described = Describe(window);
            if (!room.contains(window->frameGeometry()) && !misfits.contains(described))
                misfits << described;
        }
    }

    // Whether all of `widget` is on the screen.
    static bool Inside(QWidget* widget)
    {
        return widget && widget->screen()->availableGeometry().contains(OnScreen(widget));
    }

    // What on a page in a scroll area reaches past the view's right edge: nothing, when the
    // page never scrolls sideways.
    static QStringList Sideways(QWidget* pageScroll)
    {
        auto* scroll = qobject_cast<QScrollArea*>(pageScroll);
        if (!scroll)
            return {QStringLiteral("no scrolling page")};
        QWidget* view = scroll->viewport();
        QStringList past;
        if (scroll->widget()->width() > view->width())
            past << QStringLiteral("page %1 wider than its view %2").arg(scroll->widget()->width()).arg(view->width());
        for (QWidget* field : scroll->widget()->findChildren<QWidget*>()) {
            if (!field->isVisible() || field->isWindow())
                continue;
            const int right = field->mapTo(view, QPoint(field->width(), 0)).x();
            if (right > view->width())
                past << QStringLiteral("%1 %2 ends at %3 of %4")
                            .arg(QLatin1String(field->metaObject()->className()), field->objectName())
                            .arg(right)
                            .arg(view->width());
        }
        return past;
    }

    CMemorySettingsStore settings;
    CScratchFolder smtpFolder;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
    std::unique_ptr<CScratchFolder> folder;
    QString list;
    QStringList misfits;
    CInputLog input;
    QElapsedTimer waiting;
};

QTEST_MAIN(FitX11Test)
#include "fit_x11_test.moc"
