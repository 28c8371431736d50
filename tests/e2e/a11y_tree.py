"""The client's accessibility tree as a screen reader gets it over AT-SPI,
checked against a table of expected (depth, role, name) rows per window.

Usage: a11y_tree.py STAGE [SECONDS]
Waits up to SECONDS (default 20) for the tree of the application "lumo-student"
to be the one the table holds for STAGE, prints the tree it saw last, and exits
0 on a match, 1 otherwise. Names in the table are regular expressions.
"""
import re
import sys
import time

import pyatspi

APP = "lumo-student"
CLOCK = r"已用时间 \d\d:\d\d"

LESSON = r"{} \d\d?月\d\d?日 \d\d:\d\d"
HEADER = [
    (1, "push button", "小明"),
    (1, "check box", "个人信息"),
]
WINDOW_BUTTONS = [
    (1, "push button", "最小化"),
    (1, "push button", "关闭"),
]
WAITING = HEADER + [(1, "push button", "返回")] + WINDOW_BUTTONS + [
    (1, "label", "数学：分数的初步认识"),
    (1, "label", "已进入课堂，请等待老师出题"),
]

QUESTION = HEADER + [
    (1, "label", CLOCK),
    (1, "label", "请在纸上作答"),
] + WINDOW_BUTTONS + [
    (1, "panel", "题目"),
    (2, "filler", "题目"),
    (3, "document web", ".*"),
    (4, "section", ""),
    (5, "paragraph", ""),
    (6, "label", r"1 \+ 1 = \?"),
    (1, "push button", "重写"),
    (1, "push button", "提交"),
    (1, "filler", "答题纸"),
]

# Per stage: the application's windows, in order, each with the rows below it
# (None: not looked into at this stage). One object per button: the floating
# buttons, the banner and the message box have no window of their own in the tree.
EXPECTED = {
    "login-error": [
        ("frame", "登录", [
            (1, "label", "Lumo答题本"),
            (1, "push button", "关闭"),
            (1, "label", "同学你好，欢迎来上课"),
            (1, "panel", "请输入手机号"),
            (2, "text", "请输入手机号"),
            (1, "panel", "请输入密码"),
            (2, "password text", "请输入密码"),
            (1, "alert", "请输入密码"),
            (1, "check box", "记住密码"),
            (1, "push button", "登录"),
        ]),
    ],
    "schedule": [
        ("frame", "Lumo答题本", HEADER + WINDOW_BUTTONS + [
            (1, "label", "今天的课程"),
            (1, "push button", "刷新"),
            (1, "list", "今天的课程"),
            (2, "list item", LESSON.format("数学：分数的初步认识")),
            (3, "label", "数学：分数的初步认识"),
            (3, "label", LESSON.format("").strip()),
            (3, "push button", "进入课堂"),
            (2, "list item", LESSON.format("语文：古诗二首")),
            (3, "label", "语文：古诗二首"),
            (3, "label", LESSON.format("").strip()),
            (3, "push button", "进入课堂"),
        ]),
    ],
    "question": [
        ("frame", "Lumo答题本", QUESTION),
    ],
    # The box is a child window of the main window: a dialog inside it.
    "submitted": [
        ("frame", "Lumo答题本", QUESTION + [
            (1, "dialog", "答案已提交"),
            (2, "label", "答案已提交"),
            (2, "label", "请等待老师的下一道题"),
        ]),
    ],
    "pen-gone": [
        ("frame", "Lumo答题本", WAITING + [(1, "alert", "数码笔已断开")]),
    ],
}


def rows(acc, depth, out):
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is None:
            out.append((depth, "?", "(no object)"))
            continue
        out.append((depth, child.getRoleName(), child.name))
        rows(child, depth + 1, out)
    return out


def snapshot():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP:
            # Children are cached from change events; a window lasting two
            # seconds may come and go before one arrives.
            app.clear_cache()
            return [(w.getRoleName(), w.name, rows(w, 1, [])) for w in
                    (app.getChildAtIndex(j) for j in range(app.childCount)) if w is not None]
    return None


def matches(expected_rows, seen_rows):
    if expected_rows is None:
        return True
    if len(expected_rows) != len(seen_rows):
        return False
    return all(d == sd and r == sr and re.fullmatch(n, sn) for (d, r, n), (sd, sr, sn) in zip(expected_rows, seen_rows))


def match(stage, seen):
    want = EXPECTED[stage]
    if seen is None or len(seen) != len(want):
        return False
    return all(wr == sr and re.fullmatch(wn, sn) and matches(wrows, srows)
               for (wr, wn, wrows), (sr, sn, srows) in zip(want, seen))


def show(seen):
    if seen is None:
        return f"no application {APP!r} on the accessibility bus"
    lines = [f"[application] {APP!r}"]
    for role, name, found in seen:
        lines.append(f"  [{role}] {name!r}")
        lines += ["  " * (d + 1) + f"[{r}] {n!r}" for d, r, n in found]
    return "\n".join(lines)


def main():
    stage = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.monotonic() + limit
    seen = None
    while True:
        try:
            seen = snapshot()
        except Exception as e:  # a window may go while it is walked: look again
            seen = None
            print(f"a11y_tree: {e}", file=sys.stderr)
        if match(stage, seen):
            print(f"a11y_tree: {stage}: as expected\n{show(seen)}")
            return 0
        if time.monotonic() > deadline:
            print(f"a11y_tree: {stage}: not as expected; seen last:\n{show(seen)}", file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
