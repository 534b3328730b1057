/*
 * Times a send run and, when the run is due, builds and posts a desktop notification over the
 * session D-Bus. Began stamps the start from `clock`, and Due compares the time elapsed against
 * `threshold`. Describe turns a CSendResult into a summary and a body. Notify makes two
 * asynchronous calls: GetCapabilities first, then Notify from inside its reply. The file-wide
 * `pending` count rises in Call and falls as each reply arrives, so Flush can keep the event loop
 * running until those calls end or its time is up.
 */
#include "run_notice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

#include <chrono>

#include "app_texts.h"
#include "desktop_texts.h"
#include "platform/text.h"
#include "send_run.h"
#include "stored_text.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Both calls of a notification pass through here: the capabilities call, and the notify call made
// from its reply. Flush therefore waits for the whole chain, not only the first call.
int pending = 0;   // calls on their way, for Flush

// A session bus to talk to: named in the environment, or at its usual place. Without either,
// libdbus would try to start one of its own for the X display, which nobody asked for.
bool SessionBusNamed()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Calls `message` without waiting; `done` hears the reply, whenever it comes.
void Call(const QDBusConnection& bus, const QDBusMessage& message,
          const std::function<void(QDBusPendingCallWatcher&)>& done = {})
{
    ++pending;
    // The watcher is parented to the application, so it outlives Notify's return; the finished
    // handler deletes it later.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done](QDBusPendingCallWatcher* call) {
        // The count drops before `done` runs. A follow-up Call made inside `done` raises it again
        // before Flush next looks at it.
        --pending;
        if (done)
            done(*call);
        call->deleteLater();
    });
}

}  // namespace

CRunNotice::CRunNotice()
    : clock([] {
          using namespace std::chrono;
          // Milliseconds since the steady clock's epoch; only differences between two readings are
          // used.
          return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
      })
{
}

void CRunNotice::Began() { began = clock(); }

// The comparison is strict: a run of exactly 60000 ms with the default threshold is not due.
bool CRunNotice::Due(bool active) const { return !active && clock() - began > threshold; }

CRunNoticeText CRunNotice::Describe(const CSendResult& result, const std::string& messageName,
                                    const std::string& toText, int left)
{
    CRunNoticeText text;
    QStringList lines;
    if (result.outcome == SendOutcome::Sent) {
        text.summary = FromStored(DesktopText(kTextNoticeSent, messageName));
        lines << FromStored(DesktopText(kTextNoticeTo, toText));
    } else {
        text.failed = true;
        // With `left` at 1 the summary is kTextNoticeLeftOne. With 3 it is kTextNoticeLeft filled
        // with "3". With 0 it is the plain kTextNoticeFailed.
        text.summary = left > 0 ? FromStored(left == 1 ? DesktopText(kTextNoticeLeftOne, messageName)
                                                       : DesktopText(kTextNoticeLeft, messageName, std::to_string(left)))
                                : FromStored(DesktopText(kTextNoticeFailed, messageName));
        lines << FromStored(result.text);
        if (!result.failure.detail.empty())
            lines << FromStored(result.failure.detail);
    }
    if (!result.journal.empty())
        lines << QString::fromLocal8Bit(DesktopText(kTextNoticeJournal, result.journal).c_str());
    text.body = lines.join(QLatin1Char('\n'));
    return text;
}

bool CRunNotice::Notify(const CRunNoticeText& text)
{
    // Notify returns false only here and when the bus is not connected. A missing daemon only
    // shows up later, in the reply, so Notify still returns true then.
    if (!SessionBusNamed())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusMessage capabilities =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
    // `bus` and `text` are captured by value because the lambda runs after Notify has returned.
    Call(bus, capabilities, [bus, text](QDBusPendingCallWatcher& call) {
        const QDBusPendingReply<QStringList> reply = call;
        if (reply.isError())
            return;   // no notification daemon: nobody to tell
        // A server that reads markup would take a "<" or "&" in a path or a reply for its own.
        const bool markup = reply.value().contains(QStringLiteral("body-markup"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillet"));
        // Under the Desktop Notifications specification, urgency 2 is critical and 1 is normal.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(text.failed ? 2 : 1));
        hints.insert(QStringLiteral("category"),
                     text.failed ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));
        QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
        // The arguments of the specification's Notify, in order: application name, replaces-id 0
        // (a new notification), icon, summary, body, no actions, hints, and expire timeout -1 (the
        // server's default).
        notify << QString::fromLatin1(LoadText(kTextProgramTitle)) << 0u << QStringLiteral("quillet") << text.summary
               << (markup ? text.body.toHtmlEscaped() : text.body) << QStringList() << hints << -1;
        Call(bus, notify);
    });
    return true;
}

void CRunNotice::Flush(int millis)
{
    QElapsedTimer waited;
    waited.start();
    // Each processEvents call blocks for at most 50 ms, so the deadline is checked at least that
    // often. With nothing pending, Flush returns at once.
    while (pending > 0 && waited.elapsed() < millis)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}
