// accessible_names.h: what a screen reader says for the controls of a window, for the tests.
#pragma once

#include <QAccessible>
#include <QComboBox>
#include <QMap>
#include <QStringList>
#include <QTabBar>
#include <QWidget>

// What a screen reader says for `widget`: its name, or for a choice (whose name on Linux is the
// value chosen) the name of the label it is labelled by.
inline QString SpokenName(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    if (!face)
        return {};
    if (qobject_cast<QComboBox*>(widget)) {
        QStringList labels;
        for (const auto& [label, relation] : face->relations(QAccessible::Label))
            labels << label->text(QAccessible::Name);
        return labels.join(QLatin1Char(' ')).trimmed();
    }
    return face->text(QAccessible::Name).trimmed();
}

// The controls of `window` that take the keyboard focus and have no name, or a name another
// control of the window has too.
inline QStringList Unnamed(QWidget& window)
{
    QStringList faults;
    QMap<QString, QString> seen;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (widget->focusPolicy() == Qt::NoFocus || widget->focusProxy() || qobject_cast<QTabBar*>(widget->parent()))
            continue;
        const QString id = QString::fromLatin1(widget->metaObject()->className()) + "/" + widget->objectName();
        const QString name = SpokenName(widget);
        if (name.isEmpty())
            faults << id + " has no name";
        else if (seen.contains(name))
            faults << id + " is named \"" + name + "\" like " + seen[name];
        else
            seen[name] = id;
    }
    return faults;
}
