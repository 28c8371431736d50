#!/bin/bash
# Makes the Debian package from the build into a temporary folder (as
# `cpack -G DEB` does in the build folder) and checks it with dpkg-deb: its
# fields and dependencies, every file and link it installs, the desktop
# entry, the icons, the conffile, the copyright, changelog and manual pages,
# the AppStream metainfo (appstreamcli validate), the packaged programs
# answering --version without a display, and last lintian, which must find
# no error and no warning.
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
app_id=example.fenmorik_class.lumo_student
for tool in dpkg-deb lintian appstreamcli; do
  command -v "$tool" > /dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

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
# A synopsis, and a long description that does not begin by repeating it.
description=$(field Description)
synopsis=$(printf '%s\n' "$description" | head -n 1)
[ -n "$synopsis" ] && [ ${#synopsis} -lt 80 ] || fail "synopsis: '$synopsis'"
[ "$(printf '%s\n' "$description" | sed -n 2p | sed 's/^ //')" != "$synopsis" ] || fail "the long description repeats the synopsis"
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
         usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml \
         usr/share/doc/lumo-student/copyright usr/share/doc/lumo-student/changelog.gz \
         usr/share/man/man1/lumo-student.1.gz usr/share/man/man5/lumo-student.conf.5.gz \
         usr/share/icons/hicolor/48x48/apps/lumo-student.png usr/share/icons/hicolor/128x128/apps/lumo-student.png \
         usr/share/icons/hicolor/256x256/apps/lumo-student.png usr/share/icons/hicolor/scalable/apps/lumo-student.svg \
         etc/lumo/student.conf; do
  [ "$(entry "$f")" = "-rw-r--r--" ] || fail "$f: '$(entry "$f")'"
done
[ -n "$(entry usr/lib/lumo/modules/liblumo_web_view.so)" ] || fail "no web view module beside the programs"
grep -q '^l.* \./usr/bin/lumo-student -> \.\./lib/lumo/student$' "$work/contents" || fail "no /usr/bin/lumo-student link"
# The per-user installation's list and uninstall script: dpkg does that here.
for plain in usr/bin/student usr/bin/updater usr/lib/lumo/uninstall usr/lib/lumo/install_manifest.txt; do
  [ -z "$(entry "$plain")" ] || fail "$plain is installed"
done

# The example configuration is a conffile.
dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
[ "$(cat "$work/control/conffiles")" = /etc/lumo/student.conf ] || fail "conffiles: $(cat "$work/control/conffiles")"
# Nothing to run at install or removal (the private module folder needs no ldconfig).
for script in preinst postinst prerm postrm triggers; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
done

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
root=$work/root

# The desktop entry starts the command and matches the window's class.
desktop=$root/usr/share/applications/$app_id.desktop
for line in 'Exec="/usr/bin/lumo-student"' 'Icon=lumo-student' 'StartupWMClass=lumo-student' 'Type=Application'; do
  grep -qxF "$line" "$desktop" || { cat "$desktop"; fail "desktop entry lacks $line"; }
done
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi

grep -q '^Keywords=' "$desktop" && grep -q '^Keywords\[zh_CN\]=' "$desktop" || fail "desktop entry without Keywords"

# Licences, changelog and manual pages.
doc=$root/usr/share/doc/lumo-student
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not machine-readable"
for licence in Apache-2.0 zlib; do
  grep -qx "License: $licence" "$doc/copyright" || fail "the copyright file does not name $licence"
done
zcat "$doc/changelog.gz" | head -n 1 | grep -qx "lumo-student ($version) unstable; urgency=medium" \
  || fail "changelog: $(zcat "$doc/changelog.gz" | head -n 1)"
for page in man1/lumo-student.1.gz man5/lumo-student.conf.5.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 > "$work/page.txt")
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  grep -q 'SEE ALSO' "$work/page.txt" || fail "$page renders no page"
done

# AppStream: the component names the desktop entry and this version.
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
appstreamcli validate --no-net "$metainfo" > "$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo id"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo lacks release $version"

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

# Debian's policy checker: no error and no warning, with no overrides.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1
status=$?
cat "$work/lintian.log"
[ "$status" = 0 ] || fail "lintian found errors or warnings"

echo "package checked: $(wc -l < "$work/paths") entries"
