// x11_input.cpp: see x11_input.h. The X server is asked through a connection of our own, so what
// is read is the server's state, not what Qt has heard of yet; clicks go through XTEST.
#include "support/x11_input.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Long enough for a manager on a machine busy with builds; a step that gives up fails its script.
constexpr int kReadyLimitMs = 15000;
constexpr int kPollMs = 20;

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> Own(Reply* reply)
{
    return Owned<Reply>(reply, &std::free);
}

class CXConnection {
public:
    CXConnection() : connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(connection) == 0)
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~CXConnection() { xcb_disconnect(connection); }
    CXConnection(const CXConnection&) = delete;
    CXConnection& operator=(const CXConnection&) = delete;

    bool Ok() const { return root != XCB_WINDOW_NONE; }
    xcb_connection_t* Raw() const { return connection; }
    xcb_window_t Root() const { return root; }

    xcb_atom_t Atom(const char* name) const
    {
        auto reply = Own(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The first 32-bit value of `property` on `window`, if it has one of `type`.
    bool Property(xcb_window_t window, const char* property, xcb_atom_t type, uint32_t* value) const
    {
        auto reply = Own(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, Atom(property), type, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
            return false;
        *value = *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        return true;
    }

    // A window manager that follows EWMH has taken the screen: its check window names itself.
    bool ManagerRuns() const
    {
        uint32_t check = 0, self = 0;
        return Property(root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, &check) &&
               Property(check, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, &self) && self == check;
    }

    bool Viewable(xcb_window_t window) const
    {
        auto reply = Own(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                                         nullptr));
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // The manager has framed and placed the window: it announces the frame once it manages it.
    bool Managed(xcb_window_t window) const
    {
        uint32_t left = 0;
        return Property(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, &left);
    }

    bool Active(xcb_window_t window) const
    {
        uint32_t active = 0;
        return Property(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, &active) && active == window;
    }

    // The keyboard focus is on `window` or inside it.
    bool Focused(xcb_window_t window) const
    {
        auto reply = Own(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (!reply)
            return false;
        for (xcb_window_t at = reply->focus; at != XCB_WINDOW_NONE && at != root;) {
            if (at == window)
                return true;
            auto tree = Own(xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr));
            if (!tree)
                return false;
            at = tree->parent;
        }
        return false;
    }

    // Where `local` in `window` lies on the screen now.
    bool OnScreen(xcb_window_t window, QPoint local, QPoint* at) const
    {
        auto reply = Own(xcb_translate_coordinates_reply(
            connection,
            xcb_translate_coordinates(connection, window, root, static_cast<int16_t>(local.x()),
                                      static_cast<int16_t>(local.y())),
            nullptr));
        if (!reply || !reply->same_screen)
            return false;
        *at = QPoint(reply->dst_x, reply->dst_y);
        return true;
    }

    // Whether the pointer is over `window` with nothing stacked above it there: the windows
    // under the pointer, from the root down, pass through it.
    bool PointerOver(xcb_window_t window) const
    {
        for (xcb_window_t at = root; at != XCB_WINDOW_NONE;) {
            if (at == window)
                return true;
            auto reply = Own(xcb_query_pointer_reply(connection, xcb_query_pointer(connection, at), nullptr));
            if (!reply)
                return false;
            at = reply->child;
        }
        return false;
    }

    void FakeInput(uint8_t type, uint8_t detail, QPoint at = {}) const
    {
        const xcb_window_t on = type == XCB_MOTION_NOTIFY ? root : xcb_window_t{XCB_WINDOW_NONE};
        xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME, on, static_cast<int16_t>(at.x()),
                            static_cast<int16_t>(at.y()), 0);
    }

    // Waits until no other client holds the pointer: the manager's click-to-focus grab freezes a
    // press until the manager lets it through to the window, and keys sent meanwhile would reach
    // the application before the click. A grab that stays (an open popup menu) is given up on.
    void AwaitPointerFree() const
    {
        const QDeadlineTimer deadline(kReadyLimitMs);
        while (!deadline.hasExpired()) {
            auto reply = Own(xcb_grab_pointer_reply(
                connection,
                xcb_grab_pointer(connection, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE,
                                 XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                nullptr));
            if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
                xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
                Sync();
                return;
            }
            QThread::msleep(kPollMs);
        }
    }

    // Waits until the server has carried out every request sent so far.
    void Sync() const { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

private:
    xcb_connection_t* connection;
    xcb_window_t root = XCB_WINDOW_NONE;
};

// Sends Qt's own pending requests (a map, a move) to the server, so that what is waited for can
// happen while the caller is still inside a step.
void FlushQt()
{
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        xcb_flush(x11->connection());
}

// Runs the event loop until `ready` holds or the limit passes; false if `widget` went away.
bool WaitUntil(const QPointer<QWidget>& widget, const std::function<bool()>& ready)
{
    const QDeadlineTimer deadline(kReadyLimitMs);
    for (;;) {
        if (!widget)
            return false;
        FlushQt();
        if (ready())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(kPollMs);
    }
}

xcb_window_t NativeWindow(QWidget* widget) { return static_cast<xcb_window_t>(widget->window()->winId()); }

// Waits until `widget`'s window has the keyboard: without a manager, gives it the focus itself.
bool AwaitKeyboard(const CXConnection& x, QWidget* widget)
{
    const xcb_window_t window = NativeWindow(widget);
    const QPointer<QWidget> guard(widget);
    if (!x.ManagerRuns()) {
        if (!WaitUntil(guard, [&] { return x.Viewable(window); }))
            return false;
        xcb_set_input_focus(x.Raw(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        x.Sync();
        return true;
    }
    return WaitUntil(guard, [&] { return x.Viewable(window) && x.Active(window) && x.Focused(window); });
}

}  // namespace

bool XdoTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QString WindowId(QWidget* widget) { return QString::number(widget->window()->winId()); }

bool ClickAt(QWidget* widget, QPoint at)
{
    CXConnection x;
    if (!widget || !x.Ok() || !xcb_get_extension_data(x.Raw(), &xcb_test_id)->present)
        return false;
    const xcb_window_t window = NativeWindow(widget);
    const bool managed = x.ManagerRuns();
    const QPointF inWindow = widget->mapTo(widget->window(), QPointF(at));
    const qreal ratio = widget->window()->devicePixelRatioF();
    const QPoint local(qRound(inWindow.x() * ratio), qRound(inWindow.y() * ratio));
    const QPointer<QWidget> guard(widget);
    bool clicked = false;
    // Reading the position, moving the pointer, seeing that it is over the window and clicking
    // happen with the server grabbed: the manager cannot move or cover the window in between.
    // The button events it grabs for click-to-focus wait in the server and are replayed after.
    WaitUntil(guard, [&] {
        if (!x.Viewable(window) || (managed && !x.Managed(window)))
            return false;
        xcb_grab_server(x.Raw());
        QPoint onScreen;
        if (x.OnScreen(window, local, &onScreen)) {
            x.FakeInput(XCB_MOTION_NOTIFY, 0, onScreen);
            if (x.PointerOver(window)) {
                x.FakeInput(XCB_BUTTON_PRESS, 1);
                x.FakeInput(XCB_BUTTON_RELEASE, 1);
                clicked = true;
            }
        }
        xcb_ungrab_server(x.Raw());
        x.Sync();
        return clicked;
    });
    if (clicked)
        x.AwaitPointerFree();
    return clicked;
}

bool Click(QWidget* widget) { return widget && ClickAt(widget, widget->rect().center()); }

bool PressKeys(QWidget* widget, const QStringList& keys)
{
    CXConnection x;
    return widget && x.Ok() && AwaitKeyboard(x, widget) &&
           XdoTool(QStringList{"key", "--clearmodifiers"} + keys);
}

bool Type(QWidget* widget, const QString& text)
{
    CXConnection x;
    return widget && x.Ok() && AwaitKeyboard(x, widget) && XdoTool({"type", "--delay", "20", text});
}

bool CloseBox(QWidget* widget)
{
    CXConnection x;
    return widget && x.Ok() && x.ManagerRuns() && AwaitKeyboard(x, widget) &&
           XdoTool({"key", "--clearmodifiers", "alt+F4"});
}

bool WindowManagerRuns()
{
    CXConnection x;
    return x.Ok() && x.ManagerRuns();
}

void RequireWindowSystem()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY2(WindowManagerRuns(), "no window manager on this display (tests/support/with-xvfb starts one)");
}

bool Showing(QWidget* widget)
{
    return widget && widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed();
}

namespace {

// Notes the width a widget had when it was last painted.
class CPaintWatch : public QObject {
public:
    explicit CPaintWatch(QWidget* watched) : watched(watched) { watched->installEventFilter(this); }
    ~CPaintWatch() override
    {
        if (watched)
            watched->removeEventFilter(this);
    }
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == watched && event->type() == QEvent::Paint)
            paintedWidth = watched->width();
        return false;
    }

    QPointer<QWidget> watched;
    int paintedWidth = -1;
};

}  // namespace

bool RepaintsWhenResized(QWidget* widget)
{
    QWidget* window = widget ? widget->window() : nullptr;
    if (!window || !Showing(window))
        return false;
    const QPointer<QWidget> guard(window);
    CPaintWatch watch(window);
    const int wider = window->width() + 40;
    const qreal ratio = window->devicePixelRatioF();
    if (!XdoTool({"windowsize", WindowId(window), QString::number(qRound(wider * ratio)),
                  QString::number(qRound(window->height() * ratio))}))
        return false;
    return WaitUntil(guard, [&] { return watch.paintedWidth == wider; });
}

bool RunScript(QDialog& window, const std::function<bool()>& step, int limitMs)
{
    bool timedOut = false, stepping = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A helper inside the step runs the event loop while it waits.
        if (stepping)
            return;
        stepping = true;
        const bool more = step();
        stepping = false;
        if (!more)
            poll.stop();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        poll.stop();
        while (QWidget* modal = QApplication::activeModalWidget()) {
            if (modal == &window)
                break;
            modal->close();
        }
        window.done(QDialog::Rejected);
    });
    poll.start();
    limit.start(limitMs);
    window.exec();
    return !timedOut;
}
