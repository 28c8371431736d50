#!/usr/bin/env python3
"""What the teacher's view holds for one pupil, read from the simulator's
GET /teacher/events: the state a view starts from (everything after the
`reset` event, up to the first quiet moment). Prints the card's points, one
"x y" line each in the order drawn, or with --pupil the pupil's last card
line as JSON. The events' format is read here only, so a change of it is
followed in one place.

    teacher_card.py PORT UID [--pupil]
"""
import json
import socket
import sys
import time


def read_state(port, quiet=0.4, limit=10.0):
    """The event stream's text from its start until it falls quiet."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(b"GET /teacher/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    s.settimeout(quiet)
    data = b""
    end = time.time() + limit
    while time.time() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            if b"event: reset" in data:
                break
            continue
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode("utf-8", "replace")


def events(text):
    """(name, data) of every event after the last reset."""
    out = []
    name, lines = None, []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith("event:"):
            name = line[6:].strip()
        elif line.startswith("data:"):
            lines.append(line[5:].strip())
        elif line == "" and name is not None:
            out.append((name, "\n".join(lines)))
            name, lines = None, []
    for i in range(len(out) - 1, -1, -1):
        if out[i][0] == "reset":
            return out[i + 1:]
    return []


def point_items(value):
    """The (uid, x, y) of a point event's data: one point, or a batch whose
    points are objects or [line, x, y] arrays."""
    if isinstance(value, list):
        return [(int(p.get("uid", -1)), p["x"], p["y"]) for p in value]
    if "points" in value:
        uid = int(value.get("uid", -1))
        out = []
        for p in value["points"]:
            if isinstance(p, list):
                out.append((uid, p[1], p[2]))
            else:
                out.append((int(p.get("uid", uid)), p["x"], p["y"]))
        return out
    return [(int(value.get("uid", -1)), value["x"], value["y"])]


def card(port, uid):
    points, pupil = [], None
    for name, data in events(read_state(port)):
        try:
            value = json.loads(data)
        except ValueError:
            continue
        if name in ("point", "points"):
            points.extend((x, y) for u, x, y in point_items(value) if u == uid)
        elif name == "pupil" and int(value.get("uid", -1)) == uid:
            # Another question or a further clear empties the card.
            if pupil is not None and (value.get("questionId") != pupil.get("questionId") or
                                      value.get("clears", 0) > pupil.get("clears", 0)):
                points = []
            pupil = value
    return points, pupil


def main():
    port, uid = int(sys.argv[1]), int(sys.argv[2])
    points, pupil = card(port, uid)
    if "--pupil" in sys.argv[3:]:
        print(json.dumps(pupil, ensure_ascii=False))
        return
    for x, y in points:
        print(x, y)


if __name__ == "__main__":
    main()
