#include "last_frame.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QVariant>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int kGiveUpMs = 500;
constexpr const char* kWaiting = "quilletAwaitingLastFrame";

// Holds back the window's drawing until the compositor has answered, then runs the closing once.
class CFrameWait : public QObject {
public:
    CFrameWait(QWidget* window, std::function<void()> then) : QObject(window), window(window), then(std::move(then))
    {
        handle = window->windowHandle();
        window->installEventFilter(this);
        handle->installEventFilter(this);
        QTimer::singleShot(kGiveUpMs, this, [this] { Close(); });
        // Delivered only when no frame is awaiting its answer.
        handle->requestUpdate();
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override
    {
        if (event->type() != QEvent::UpdateRequest)
            return false;
        if (target == handle)
            QTimer::singleShot(0, this, [this] { Close(); });
        return true;
    }

private:
    void Close()
    {
        if (closed)
            return;
        closed = true;
        const auto run = std::move(then);
        run();
        if (window) {
            window->removeEventFilter(this);
            window->setProperty(kWaiting, false);
        }
        if (handle)
            handle->removeEventFilter(this);
        deleteLater();
    }

    QPointer<QWidget> window;
    QPointer<QWindow> handle;
    std::function<void()> then;
    bool closed = false;
};

} // namespace

void AfterLastFrame(QWidget* window, std::function<void()> then)
{
    if (QGuiApplication::platformName() != QLatin1String("wayland") || !window->isVisible() ||
        !window->windowHandle() || !window->windowHandle()->isExposed()) {
        then();
        return;
    }
    // Asked twice (the close box clicked again while waiting): the first closing stands.
    if (window->property(kWaiting).toBool())
        return;
    window->setProperty(kWaiting, true);
    new CFrameWait(window, std::move(then));
}
