"""The pupil's hands over AT-SPI, for runs where no keyboard can be faked
(a Wayland compositor): finds a control of the application "lumo-student" by
role and name (a regular expression) and acts on it.

Usage: weston_drive.py set ROLE NAME TEXT [SECONDS]
       weston_drive.py press ROLE NAME [SECONDS]
       weston_drive.py wait ROLE NAME [SECONDS]
Waits up to SECONDS (default 30) for the control; exits 1 when it never shows.
"""
import re
import sys
import time

import pyatspi

APP = "lumo-student"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP:
            app.clear_cache()
            return app
    return None


def find(acc, role, name):
    for i in range(acc.childCount if acc is not None else 0):
        child = acc.getChildAtIndex(i)
        if child is None:
            continue
        if child.getRoleName() == role and re.fullmatch(name, child.name or ""):
            return child
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def wait(role, name, limit):
    deadline = time.monotonic() + limit
    while True:
        try:
            found = find(application(), role, name)
            if found is not None:
                return found
        except Exception:  # a window may go while it is walked: look again
            pass
        if time.monotonic() > deadline:
            sys.exit(f"weston_drive: no {role} {name!r} within {limit} s")
        time.sleep(0.2)


def main():
    what, role, name = sys.argv[1:4]
    rest = sys.argv[4:]
    text = rest.pop(0) if what == "set" else None
    limit = float(rest[0]) if rest else 30
    control = wait(role, name, limit)
    if what == "set":
        control.queryEditableText().setTextContents(text)
    elif what == "press":
        control.queryAction().doAction(0)


if __name__ == "__main__":
    main()
