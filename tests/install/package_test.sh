#!/bin/bash
# Makes the Debian package from the build into a temporary folder (as
# `cpack -G DEB` does in the build folder) and checks it with dpkg-deb: its
# fields and dependencies, every file and link it installs, the desktop
# entry, the icons, the conffile, and the packaged programs answering
# --version without a display.
set -u
cpack_command=$1
build=$2
version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v dpkg-deb > /dev/null || fail "dpkg-deb is not installed"

"$cpack_command" -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb="$work/out/lumo-student_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $(basename "$deb")"; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lumo-student ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
echo "Depends: $depends"
# The font and libcurl (loaded at the first request) by name; the rest found
# by dpkg-shlibdeps from the programs' libraries.
for dep in fonts-noto-cjk libc6 libqt6webenginewidgets6 libqt6widgets6 libqt6gui6 libgoogle-glog libcurl \
           libprotobuf libjsoncpp libminizip libssl; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -q "^$dep" || fail "Depends lacks $dep"
done

# Files: every entry owned by root and below /usr or /etc/lumo.
dpkg-deb -c "$deb" > "$work/contents" || fail "dpkg-deb -c"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" || fail "entries not owned by root"
awk '{ print $6 }' "$work/contents" > "$work/paths"
grep -Ev '^\./(usr/.*|etc/|etc/lumo/.*)?$' "$work/paths" && fail "entries outside /usr and /etc/lumo"
entry() {  # mode and path of one entry, or nothing
  awk -v p="./$1" '$6 == p { print $1 }' "$work/contents"
}
for f in usr/lib/lumo/student usr/lib/lumo/updater; do
  [ "$(entry "$f")" = "-rwxr-xr-x" ] || fail "$f: $(entry "$f")"
done
for f in usr/lib/lumo/template.html usr/lib/lumo/packaged usr/lib/lumo/skin/ui_login.xml \
         usr/lib/lumo/skin/ui_main.xml usr/lib/lumo/skin/login/logo.png usr/lib/lumo/skin/icon/lumo-student-48.png \
         usr/share/applications/lumo-student.desktop \
         usr/share/icons/hicolor/48x48/apps/lumo-student.png usr/share/icons/hicolor/128x128/apps/lumo-student.png \
         usr/share/icons/hicolor/256x256/apps/lumo-student.png usr/share/icons/hicolor/scalable/apps/lumo-student.svg \
         etc/lumo/student.conf; do
  [ "$(entry "$f")" = "-rw-r--r--" ] || fail "$f: '$(entry "$f")'"
done
[ -n "$(entry usr/lib/lumo/liblumo_web_view.so)" ] || fail "no web view module beside the programs"
grep -q '^l.* \./usr/bin/lumo-student -> \.\./lib/lumo/student$' "$work/contents" || fail "no /usr/bin/lumo-student link"
for plain in usr/bin/student usr/bin/updater; do
  [ -z "$(entry "$plain")" ] || fail "$plain is installed"
done

# The example configuration is a conffile.
dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
[ "$(cat "$work/control/conffiles")" = /etc/lumo/student.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
root=$work/root

# The desktop entry starts the command and matches the window's class.
desktop=$root/usr/share/applications/lumo-student.desktop
for line in 'Exec="/usr/bin/lumo-student"' 'Icon=lumo-student' 'StartupWMClass=lumo-student' 'Type=Application'; do
  grep -qxF "$line" "$desktop" || { cat "$desktop"; fail "desktop entry lacks $line"; }
done
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi

# Icons of the sizes their folders say (PNG width and height from the header).
for size in 48 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/lumo-student.png
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [ "$w $h" = "$size $size" ] || fail "icon ${size}x${size} is ${w}x${h}"
done
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/lumo-student.svg" || fail "the scalable icon is no SVG"

# The packaged programs answer at once, with no display, and make nothing.
mkdir -p "$work/home"
run() {
  env -i HOME="$work/home" PATH=/usr/bin:/bin "$@"
}
out=$(run "$root/usr/lib/lumo/student" --version) || fail "student --version failed"
[ "$out" = "lumo-student $version" ] || fail "student --version printed '$out'"
out=$(run "$root/usr/lib/lumo/updater" --version) || fail "updater --version failed"
[ -n "$out" ] || fail "updater --version printed nothing"
# (The data folder's base, ~/.local/share, is made at static start-up; nothing of ours is.)
[ -z "$(find "$work/home" -name 'lumo*')" ] || fail "--version made data: $(find "$work/home" -name 'lumo*')"

echo "package checked: $(wc -l < "$work/paths") entries"
