#!/usr/bin/env python3
"""Writes the install_journal harness's seeds: one byte n, n layout bytes, then
the journal's text. Layout byte of the i-th file line (cycled): 1 the file is
in the installation (8: as a folder), 2 in the staging folder, 4 in the
backup; 16 on byte i + 3 makes the i-th folder line's folder; 32 on byte 0
leaves a stray staging folder. The last layout byte picks after how many moves
the harness cuts a commit off.  Usage: fuzz/install_journal_seeds.py [FOLDER]
(default fuzz/corpus/install_journal beside this script)."""
import os
import sys


def journal(state, files=(), folders=(), staging=".update-staging-abc123", backup=".update-backup-def456"):
    lines = ["lumo-install-journal 1", "staging " + staging, "backup " + backup, "state " + state]
    lines += ["folder " + f for f in folders]
    lines += ["file %d %s" % (1 if had_old else 0, path) for had_old, path in files]
    return ("\n".join(lines + ["end"]) + "\n").encode()


def seed(layout, text):
    return bytes([len(layout)]) + bytes(layout) + text


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "install_journal")
    os.makedirs(folder, exist_ok=True)
    moving = [(True, "student"), (False, "data/1/new%25.txt")]
    seeds = {
        # Cut off half-way: the new client moved in, its old one in the backup.
        "moving": seed([1 | 4, 2, 0, 16, 16], journal("moving", moving, ["data", "data/1"])),
        "committed": seed([1 | 4 | 32, 1], journal("committed")),
        "climbing": seed([], journal("moving", [(False, "../escape")], staging=".update-staging-x",
                                     backup=".update-backup-y")),
        # A folder stands where a file goes back: the undo fails and keeps its backup.
        "restore_blocked": seed([1 | 8 | 4, 1 | 4, 3], journal("moving", [(True, "student"), (True, "updater")])),
        # Moved files in the installation, the rest still staged; several moves to cut a commit after.
        "moving_many": seed([1 | 4, 1, 2, 2 | 4, 1 | 2 | 4, 16, 16, 6],
                            journal("moving", [(True, "student"), (False, "lib/a.so"), (False, "lib/b.so"),
                                               (True, "skin/ui_login.xml"), (True, "VERSION")], ["lib"])),
        "committed_files": seed([1 | 2 | 4, 1 | 4], journal("committed", [(True, "student"), (False, "new.txt")])),
        "unreadable": seed([1], b"lumo-install-journal 1\nstate sideways\n"),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
