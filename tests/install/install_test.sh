#!/bin/bash
# Installs the build into a temporary prefix, checks the tree, and starts the
# installed client from an unrelated folder, offscreen, until its login window
# has been built from the installed skin.
set -u
cmake_command=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-install-test.XXXXXX")
client=
cleanup() {
  if [ -n "$client" ]; then
    kill -KILL "$client" 2>/dev/null
    wait "$client" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A blank in the prefix shows that nothing splits the path.
prefix="$work/per user"
"$cmake_command" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install"; }

for program in student updater; do
  [ -e "$build/bin/$program" ] || continue
  [ -L "$prefix/bin/$program" ] || fail "bin/$program is not a link"
  [ -x "$prefix/bin/$program" ] || fail "bin/$program does not lead to a program"
  [ "$(readlink -f "$prefix/bin/$program")" = "$(readlink -f "$prefix/lib/lumo/$program")" ] \
    || fail "bin/$program does not lead to lib/lumo/$program"
done
[ -f "$prefix/lib/lumo/skin/ui_login.xml" ] || fail "the skins are not beside the programs"
[ -f "$prefix/lib/lumo/skin/login/logo.png" ] || fail "the pictures are not beside the programs"
[ -f "$prefix/lib/lumo/template.html" ] || fail "the question page's template is not beside the programs"
[ -f "$prefix/lib/lumo/liblumo_web_view.so" ] || fail "the web view module is not beside the programs"
[ -f "$prefix/share/icons/hicolor/48x48/apps/lumo-student.png" ] || fail "no icon"
[ -f "$prefix/share/pixmaps/lumo-student.png" ] || fail "no icon in pixmaps"
desktop="$prefix/share/applications/lumo-student.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx "Exec=\"$prefix/bin/student\"" "$desktop" || { cat "$desktop"; fail "Exec does not name the installed client"; }
grep -qx "Icon=lumo-student" "$desktop" || fail "Icon"
grep -qx "Type=Application" "$desktop" || fail "Type"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi

# Start it the way the menu would, from a folder that holds nothing of ours.
mkdir -p "$work/elsewhere" "$work/appdata" "$work/run"
chmod 700 "$work/run"
(
  cd "$work/elsewhere" || exit 1
  export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
  exec "$prefix/bin/student" > "$work/client.out" 2>&1
) &
client=$!

# "login3" is the login window's last step of building itself from its skin.
log_folder="$work/appdata/lumo/Student/log"
deadline=$((SECONDS + 60))
until grep -rqs "login3" "$log_folder"; do
  if ! kill -0 "$client" 2>/dev/null; then
    cat "$work/client.out"
    grep -rhs . "$log_folder"
    fail "the installed client ended before its login window was up"
  fi
  [ "$SECONDS" -lt "$deadline" ] || { grep -rhs . "$log_folder"; fail "no login window within 60 s"; }
  sleep 0.1
done
if grep -rqs "登录窗口无法创建" "$log_folder"; then
  fail "login window not created"
fi
# The web engine waits for the first page: the login window has none.
if grep -q "WebEngine" "/proc/$client/maps"; then
  fail "the web engine is loaded at the login window"
fi
echo "installed client up: $prefix/bin/student"
