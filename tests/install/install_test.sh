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
app_id=example.fenmorik_class.lumo_student
# Links an earlier installation made under the plain names go; a file of the
# user's own under such a name stays.
mkdir -p "$prefix/bin"
ln -s ../lib/lumo/student "$prefix/bin/student"
echo "mine" > "$prefix/bin/updater"
# So does the desktop entry an earlier installation named after the command.
mkdir -p "$prefix/share/applications"
printf '[Desktop Entry]\nExec="%s/bin/lumo-student"\n' "$prefix" > "$prefix/share/applications/lumo-student.desktop"
"$cmake_command" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install"; }

[ -L "$prefix/bin/lumo-student" ] || fail "bin/lumo-student is not a link"
[ -x "$prefix/bin/lumo-student" ] || fail "bin/lumo-student does not lead to a program"
[ "$(readlink -f "$prefix/bin/lumo-student")" = "$(readlink -f "$prefix/lib/lumo/student")" ] \
  || fail "bin/lumo-student does not lead to lib/lumo/student"
[ ! -e "$prefix/bin/student" ] && [ ! -L "$prefix/bin/student" ] || fail "the old link bin/student is still there"
[ "$(cat "$prefix/bin/updater")" = mine ] || fail "the user's own bin/updater was touched"
[ -x "$prefix/lib/lumo/updater" ] || [ ! -e "$build/bin/updater" ] || fail "no update program beside the client"
[ -f "$prefix/lib/lumo/skin/ui_login.xml" ] || fail "the skins are not beside the programs"
[ -f "$prefix/lib/lumo/skin/login/logo.png" ] || fail "the pictures are not beside the programs"
[ -f "$prefix/lib/lumo/template.html" ] || fail "the question page's template is not beside the programs"
[ -f "$prefix/lib/lumo/modules/liblumo_web_view.so" ] || fail "the web view module is not beside the programs"
# What only the package installs: a per-user installation updates itself.
[ ! -e "$prefix/lib/lumo/packaged" ] || fail "a per-user installation carries the package marker"
for size in 48x48 128x128 256x256; do
  [ -f "$prefix/share/icons/hicolor/$size/apps/lumo-student.png" ] || fail "no $size icon"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/lumo-student.svg" ] || fail "no scalable icon"
desktop="$prefix/share/applications/$app_id.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
[ ! -e "$prefix/share/applications/lumo-student.desktop" ] || fail "the earlier desktop entry is still there"
grep -q '^Keywords=.*classroom' "$desktop" || fail "no Keywords"
grep -q '^Keywords\[zh_CN\]=.*课堂' "$desktop" || fail "no Chinese Keywords"
for page in man1/lumo-student.1.gz man5/lumo-student.conf.5.gz; do
  gzip -t "$prefix/share/man/$page" || fail "no $page"
done
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$prefix/share/metainfo/$app_id.metainfo.xml" \
  || fail "no metainfo naming the desktop entry"
manifest="$prefix/lib/lumo/install_manifest.txt"
[ -x "$prefix/lib/lumo/uninstall" ] || fail "no uninstall script"
for f in "$prefix/bin/lumo-student" "$desktop" "$prefix/lib/lumo/student" "$prefix/lib/lumo/uninstall" "$manifest"; do
  grep -qxF "$f" "$manifest" || fail "$f is not in the install manifest"
done
grep -qx "Exec=\"$prefix/bin/lumo-student\"" "$desktop" || { cat "$desktop"; fail "Exec does not name the installed client"; }
grep -qx "Icon=lumo-student" "$desktop" || fail "Icon"
grep -qx "StartupWMClass=lumo-student" "$desktop" || fail "StartupWMClass"
grep -qx "Type=Application" "$desktop" || fail "Type"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi

# Start it the way the menu would, from a folder that holds nothing of ours.
# Its system configuration is read at start.
mkdir -p "$work/elsewhere" "$work/appdata" "$work/run"
chmod 700 "$work/run"
printf '# test\n[network]\nweb_host=127.0.0.1\nweb_port=9\n' > "$work/student.conf"
(
  cd "$work/elsewhere" || exit 1
  unset LUMO_WEB_HOST LUMO_WEB_PORT
  export APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    LUMO_SYSTEM_CONFIG="$work/student.conf"
  exec "$prefix/bin/lumo-student" > "$work/client.out" 2>&1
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
# The web engine waits for the main window's browser, libcurl for the first
# request: the login window has neither. Qt's network module is not used, and
# the skin's pictures are read without asking Qt's image plugins.
for lib in WebEngine libcurl Qt6Network imageformats; do
  if grep -q "$lib" "/proc/$client/maps"; then
    fail "$lib is loaded at the login window"
  fi
done
grep -rqsF "system configuration $work/student.conf: web_host=127.0.0.1 web_port=9" "$log_folder" \
  || { grep -rhs . "$log_folder"; fail "the system configuration was not read at start"; }
echo "installed client up: $prefix/bin/lumo-student"

# Out again: the uninstall removes exactly what the install listed, and
# leaves the user's own files and what the client made.
kill -KILL "$client" 2>/dev/null
wait "$client" 2>/dev/null
client=
echo "made by an update" > "$prefix/lib/lumo/added-later"
cp "$manifest" "$work/manifest"
"$prefix/lib/lumo/uninstall" > "$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "uninstall"; }
while read -r f; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the uninstall"
done < "$work/manifest"
[ "$(cat "$prefix/bin/updater")" = mine ] || fail "the uninstall touched the user's own bin/updater"
[ -f "$prefix/lib/lumo/added-later" ] || fail "the uninstall removed a file it did not install"
rm "$prefix/lib/lumo/added-later"
left=$(find "$prefix" -mindepth 1 ! -type d ! -path "$prefix/bin/updater")
[ -z "$left" ] || fail "left after the uninstall: $left"
[ ! -e "$prefix/lib/lumo/skin" ] || fail "the skin folders are left"
echo "uninstalled: $(wc -l < "$work/manifest") files and links"
