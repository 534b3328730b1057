#!/usr/bin/python3
"""A notification daemon that never answers: it owns org.freedesktop.Notifications on the session
bus, prints "ASKED <method>" for every call, and leaves each call without a reply, as a hung
daemon would. Prints "READY" once it owns the name; runs until SIGTERM."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Silent(dbus.service.Object):
    @dbus.service.method(NAME, out_signature="as", async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        print("ASKED GetCapabilities", flush=True)

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        print("ASKED Notify", flush=True)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    silent = Silent(bus, "/org/freedesktop/Notifications")
    print("READY", flush=True)
    GLib.MainLoop().run()
    return 0 if name and silent else 1


if __name__ == "__main__":
    sys.exit(main())
