#!/usr/bin/python3
"""Reads the page NAME of the settings window of process PID over AT-SPI,
as a screen reader does.

Every object on it that shows and takes the focus must have a name, no table
header or cell may read as a bare number, and the values, sizes and progress
indicators read as a listener needs them. Prints what a listener would miss;
exits 1 if anything.
"""

import sys
import time

import pyatspi

PAGES = ["Services", "Connection", "Proxy", "Firmware", "Zigbee"]


def children(node):
    try:
        return [child for child in node if child is not None]
    except Exception:
        return []


def walk(node):
    """The node and what it shows: hidden pages are not read."""
    yield node
    for child in children(node):
        if showing(child):
            yield from walk(child)


def has(node, state):
    return node.getState().contains(state)


def showing(node):
    return has(node, pyatspi.STATE_SHOWING) and has(node, pyatspi.STATE_VISIBLE)


def labelled(node):
    return any(r.getRelationType() == pyatspi.RELATION_LABELLED_BY for r in node.getRelationSet())


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None


def application(pid):
    def find():
        for app in children(pyatspi.Registry.getDesktop(0)):
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        return None

    return wait_for(find, 30)


def main():
    pid = int(sys.argv[1])
    name = sys.argv[2]
    problems = []
    app = application(pid)
    if app is None:
        print("the application is not on the accessibility bus")
        return 1
    frame = wait_for(lambda: next((c for c in children(app)
                                   if c.getRole() == pyatspi.ROLE_FRAME and c.name == "Settings"), None))
    if frame is None:
        print("no frame named Settings; the application shows: "
              + ", ".join(f"{c.getRoleName()} '{c.name}'" for c in children(app)))
        return 1
    tabs = next((n for n in walk(frame) if n.getRole() == pyatspi.ROLE_PAGE_TAB_LIST), None)
    if tabs is None:
        print("the window has no page tab list")
        return 1
    names = [tab.name for tab in children(tabs) if tab.getRole() == pyatspi.ROLE_PAGE_TAB]
    if names != PAGES:
        problems.append(f"the tabs read {names}")

    page = wait_for(lambda: next((n for n in walk(frame) if n.getRole() == pyatspi.ROLE_PANEL
                                  and n.name == name), None))
    if page is None:
        print(f"no panel named {name} shows")
        return 1
    nodes = list(walk(page))
    for node in nodes:
        role = node.getRoleName()
        if has(node, pyatspi.STATE_FOCUSABLE) and has(node, pyatspi.STATE_ENABLED) \
                and not node.name and not labelled(node):
            problems.append(f"{name}: a {role} without a name")
        if node.getRole() in (pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_TABLE_COLUMN_HEADER,
                              pyatspi.ROLE_TABLE_ROW_HEADER) and node.name.strip().isdigit():
            problems.append(f"{name}: a {role} reads only '{node.name}'")
        if node.getRole() in (pyatspi.ROLE_TABLE, pyatspi.ROLE_PROGRESS_BAR) and not node.name:
            problems.append(f"{name}: a {role} without a name")
    read = {n.name for n in nodes}
    if name == "Firmware":
        for caption in ("Receiver model:", "Current firmware:", "Latest firmware:"):
            if not any(text.startswith(caption + " ") for text in read):
                problems.append(f"no value is read with its caption {caption}")
    if name == "Zigbee":
        if "Pairing data backups" not in read:
            problems.append("the pairing table is not named")
        if "55 bytes" not in read:
            problems.append("the size of a 55-byte backup is not read with its unit")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
