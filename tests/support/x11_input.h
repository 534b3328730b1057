// x11_input.h: input for the window tests as a user makes it, through the X server (run under
// tests/support/with-xvfb, which puts a window manager on it). Each helper first waits, bounded,
// until the window is where the user would meet it: mapped and viewable, framed by the manager,
// the point to click on top of every other window there, and for keys the manager's active window.
// Coordinates are asked of the X server at click time, so a window the manager placed or moved
// after Qt read its position is still hit. Each returns whether the input was sent.
//
// While a helper waits it runs the event loop (Qt must answer the manager's focus and configure
// messages), so a step of RunScript may see timers fire; RunScript does not call a step while the
// previous one is still running.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#include <functional>

// Runs xdotool with `arguments`; whether it ran and succeeded.
bool XdoTool(const QStringList& arguments);

// The X window id of `widget`'s top-level window, as xdotool takes it.
QString WindowId(QWidget* widget);

// A left click at `at` in `widget`'s coordinates, made with the pointer.
bool ClickAt(QWidget* widget, QPoint at);

// A left click at the centre of `widget`.
bool Click(QWidget* widget);

// Keys (xdotool names) pressed while `widget`'s window has the keyboard focus.
bool PressKeys(QWidget* widget, const QStringList& keys);

// `text` typed, key by key, into `widget`'s window once it has the keyboard focus.
bool Type(QWidget* widget, const QString& text);

// Closes `widget`'s window as a user does through the window manager: Alt+F4 on the active
// window, which the manager turns into WM_DELETE_WINDOW. Fails where no manager runs.
bool CloseBox(QWidget* widget);

// Whether a window manager (EWMH) has taken this display's screen.
bool WindowManagerRuns();

// Fails the running test function unless windows can be driven as a user drives them: Qt on the
// X server (offscreen would not route input through a window system) and a window manager on it.
// For initTestCase.
void RequireWindowSystem();

// Shown by Qt and exposed by the X server.
bool Showing(QWidget* widget);

// Whether `widget`'s window answers the window system: the manager makes it wider, as a user
// dragging its edge does, and it paints itself at the new width within the bound. A window whose
// thread is held up elsewhere does neither.
bool RepaintsWhenResized(QWidget* widget);

// The showing top-level window of type `Window`, or none.
template <typename Window>
Window* TopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && Showing(window))
            return window;
    return nullptr;
}

// Input a script could not send, by the line of the test that sent it, for the test to report.
class CInputLog {
public:
    void Sent(bool sent, int line)
    {
        if (!sent)
            lost << QStringLiteral("input of line %1 not sent").arg(line);
    }
    QString Lost() const { return lost.join(u' '); }
    bool Empty() const { return lost.isEmpty(); }
    void Clear() { lost.clear(); }

private:
    QStringList lost;
};

// Runs `window` modally while `step` is called every 20 ms from inside whatever event loop is
// running; `step` returns false once the script is over. The window is closed by force after
// `limitMs`, which fails the test (returns false).
bool RunScript(QDialog& window, const std::function<bool()>& step, int limitMs = 60000);
