#!/usr/bin/env bash
# Builds the Debian package from the release tree (only the program's own target), checks its
# control data, file list and modes, installs it into a throwaway root with dpkg, validates the
# launcher entry and the AppStream metadata, starts the installed program once under the
# virtual display (window shown, configuration folder made, clean exit when the window is
# closed), then removes and purges the package and finds the user's folder untouched.
# Usage: package_test.sh <source dir> <close_window>
set -euo pipefail
source_dir=$1
close_window=$2
source "$source_dir/tests/support/desktop_program.sh"
app_id=org.tarnwell.Desktop
icon_sizes=(16 24 32 48 64 128 256 512)

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- build (at ${SECONDS}s)"
cd "$source_dir"
cmake --preset release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build --preset package -j"$(nproc)"
rm -f build-release/tarnwell-desktop_*.deb
cpack --preset package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=(build-release/tarnwell-desktop_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=$PWD/${debs[0]}
echo "built $deb"

echo "--- control data (at ${SECONDS}s)"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarnwell-desktop ] || fail "package name $(field Package)"
version=$(sed -n 's/^project(tarnwell .*VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
[ "$(field Version)" = "$version" ] || fail "version $(field Version), project $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[ "$deb" = "$PWD/build-release/tarnwell-desktop_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "file name $deb"
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ :].*//')
# No maintainer scripts: installing or removing runs nothing that could reach a user's files.
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums " ] || fail "control archive holds: $control_files"

echo "--- file list (at ${SECONDS}s)"
expected=$(
  {
    echo "-rwxr-xr-x ./usr/bin/tarnwell-desktop"
    echo "-rw-r--r-- ./usr/share/applications/$app_id.desktop"
    for size in "${icon_sizes[@]}"; do
      echo "-rw-r--r-- ./usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"
    done
    echo "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/$app_id.svg"
    echo "-rw-r--r-- ./usr/share/metainfo/$app_id.metainfo.xml"
  } | sort
)
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ { print $1, $6 }' <<<"$listing" | sort)
[ "$actual" = "$expected" ] || fail "files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
awk '$2 != "root/root" { exit 1 }' <<<"$listing" || fail "an entry is not owned by root:
$listing"

echo "--- install into a throwaway root (at ${SECONDS}s)"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root "$@"; }
# The throwaway root knows no other package, so the libraries come from this system.
dpkg_root --force-depends -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
dpkg_root -s tarnwell-desktop | grep -q '^Status: install ok installed$' || fail "not installed"
installed=$root/usr/bin/tarnwell-desktop
file "$installed" | grep -q ', stripped' || fail "the program is not stripped: $(file "$installed")"

# Every library the program links to directly is named in Depends by the package that ships it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
patterns=()
while read -r library; do
  patterns+=("*/$multiarch/$library")
done < <(objdump -p "$installed" | awk '$1 == "NEEDED" { print $2 }')
[ ${#patterns[@]} -gt 5 ] || fail "the program links to only: ${patterns[*]}"
owners=$(dpkg -S "${patterns[@]}" 2>&1) || fail "a library belongs to no package: $owners"
missing=()
while read -r owner; do
  grep -Fxq "$owner" <<<"$depends_names" || missing+=("$owner")
done < <(grep -v '^diversion ' <<<"$owners" | sed 's/[:,].*//' | sort -u)
[ ${#missing[@]} -eq 0 ] || fail "Depends lacks ${missing[*]}"

echo "--- launcher entry, icons, metadata (at ${SECONDS}s)"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry"
entry() { sed -n "s/^$1=//p" "$root/usr/share/applications/$app_id.desktop"; }
[ "$(entry Exec)" = tarnwell-desktop ] || fail "Exec=$(entry Exec)"
[ "$(entry Icon)" = "$app_id" ] || fail "Icon=$(entry Icon)"
[ -n "$(entry Name)" ] && [ -n "$(entry Comment)" ] || fail "entry without Name or Comment"
[ "$(entry Categories)" = "Network;FileTransfer;" ] || fail "Categories=$(entry Categories)"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "metainfo"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "metainfo names no launcher entry"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "metainfo lacks the release $version"
for size in "${icon_sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png
  [ "$(identify -format '%m %wx%h' "$png")" = "PNG ${size}x$size" ] || fail "$png: $(identify "$png")"
  # Drawn, not blank: the badge's blue, the letter's white and the transparent corners.
  [ "$(identify -format '%k' "$png")" -ge 3 ] || fail "$png has too few colours"
done

echo "--- start the installed program once (at ${SECONDS}s)"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_DATA_DIRS=$root/usr/share:/usr/share
mkdir -p "$HOME"
folder=$XDG_CONFIG_HOME/Tarnwell
"$installed" >"$work/program.out" 2>"$work/program.err" &
program=$!
pids+=("$program")
wait_for 60 window_shown || fail "the installed program showed no window: $(cat "$work/program.err")"
wait_for 10 test -s "$folder/config.json" || fail "the installed program made no configuration"
[ "$(stat -c %a "$folder")" = 700 ] || fail "the configuration folder is not owner-only"
# The launcher entry's StartupWMClass names the window's class, so the two are grouped.
[ -n "$(xdotool search --classname "^$(entry StartupWMClass)\$")" ] ||
  fail "no window of class $(entry StartupWMClass)"
"$close_window" "$(shown_windows | head -n 1)"
wait_exit "$program" 60 || fail "the installed program did not end after its window was closed"
[ "$exit_code" -eq 0 ] || fail "the installed program ended with $exit_code: $(cat "$work/program.err")"
grep -q '^Error' "$work/program.err" && fail "the program reported: $(cat "$work/program.err")"

echo "--- remove and purge (at ${SECONDS}s)"
before=$(folder_state "$HOME")
dpkg_root -r tarnwell-desktop >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
dpkg_root -P tarnwell-desktop >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
left=$(find "$root" -path "$root/var" -prune -o -type f -print)
[ -z "$left" ] || fail "files left after the purge: $left"
[ "$(folder_state "$HOME")" = "$before" ] || fail "removing the package changed the user's files"
echo "PASS (${SECONDS}s)"
