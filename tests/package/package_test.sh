#!/usr/bin/env bash
# The Debian package of this build tree, end to end on this machine: cpack
# builds it from the tree already built, lintian finds no error, dpkg -i
# installs it, the installed program runs (--version; --paths and a headless
# start for a user without a portable configuration, whose files must land in
# that user's XDG folders, owner-only), the desktop entries validate, the user
# unit passes systemd-analyze verify, the man page renders without a warning,
# and dpkg -r removes every file it installed.
#
# It installs into the system: it runs only as root (CI), and not where a
# kevo-proxy is installed already; the package is purged on any exit, a failed
# check included, so the machine is left as it was.
#   tests/package/package_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "installs into the system, so runs as root only: skipped"
  exit 77
fi
for tool in cpack dpkg-shlibdeps lintian systemd-analyze man groff desktop-file-validate python3; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (make deps): skipped"; exit 77; }
done
if dpkg-query -W -f='${Status}' kevo-proxy 2>/dev/null | grep -q "installed"; then
  echo "a kevo-proxy package is installed here; left alone: skipped"
  exit 77
fi
if [ -e /usr/bin/kevo-proxy ]; then
  echo "/usr/bin/kevo-proxy exists outside the package system; left alone: skipped"
  exit 77
fi

work="$(mktemp -d /tmp/kevo-package-XXXXXX)"
installed=""
proxy_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  if [ -n "$installed" ] && dpkg-query -W -f='${Status}' kevo-proxy 2>/dev/null | grep -qv "not-installed"; then
    dpkg -P kevo-proxy >/dev/null 2>&1 || echo "cleanup: dpkg -P kevo-proxy failed"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
step() { echo "== $*"; }

step "package from the built tree"
# Up to date after make test; brings the program and the packaged files up to date otherwise.
cmake --build "$build" --target kevo-proxy kevo_package_files >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; echo "FAIL: build"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/kevo-proxy_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: not one package: ${debs[*]}"; exit 1; }
deb="${debs[0]}"
version="$(dpkg-deb -f "$deb" Version)"
grep -q "Depends:.*libc6" <(dpkg-deb -f "$deb") || fail "no dependencies computed from the binaries"

step "lintian"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"
  fail "lintian reports errors"
}
cat "$work/lintian.log"

step "dpkg -i"
installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
dpkg -L kevo-proxy | sort >"$work/files"
for path in /usr/bin/kevo-proxy /usr/lib/systemd/user/kevo-proxy.service \
  /usr/share/applications/kevo-proxy.desktop /usr/share/kevo-proxy/autostart/kevo-proxy.desktop \
  /usr/share/icons/hicolor/scalable/apps/kevo-proxy.svg /usr/share/icons/hicolor/48x48/apps/kevo-proxy.png \
  /usr/share/man/man1/kevo-proxy.1.gz /usr/share/doc/kevo-proxy/copyright; do
  grep -qx "$path" "$work/files" || fail "$path not in the package"
done
if grep -q "KEVO_GTK_FOUND:INTERNAL=1" "$build/CMakeCache.txt"; then
  grep -q "/kevo-proxy/kevo-proxy-gtk.so$" "$work/files" || fail "the window module is not in the package"
fi

step "the installed program"
got="$(/usr/bin/kevo-proxy --version)" || fail "--version exits $?"
[ "$got" = "kevo-proxy $version" ] || fail "--version printed \"$got\", want \"kevo-proxy $version\""

# A user with no portable configuration: an empty home, an empty working directory.
home="$work/home"
mkdir -p "$home" "$work/cwd"
as_user() { (cd "$work/cwd" && exec env -i HOME="$home" PATH=/usr/bin:/bin "$@"); }
want="config: $home/.config/kevo-proxy/config.json
log: $home/.local/state/kevo-proxy/kevo-proxy-gui.log
archive: $home/.local/state/kevo-proxy/kevo-archive.jsonl
savings: $home/.local/state/kevo-proxy/savings.jsonl
chosen from: user folders"
got="$(as_user /usr/bin/kevo-proxy --paths)" || fail "--paths exits $?"
[ "$got" = "$want" ] || fail "--paths printed:
$got
want:
$want"
created="$(find "$home" "$work/cwd" -mindepth 1)"
[ -z "$created" ] || fail "--paths created files: $created"

# A headless start from the user's configuration: the log goes to the state
# folder, owner-only, and nothing lands beside the executable.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$home/.config/kevo-proxy"
printf '{"host":"127.0.0.1","port":%s}' "$port" >"$home/.config/kevo-proxy/config.json"
(cd "$work/cwd" && exec env -i HOME="$home" PATH=/usr/bin:/bin /usr/bin/kevo-proxy --headless \
  --panel-port 0) >"$work/run.out" 2>&1 &
proxy_pid=$!
log="$home/.local/state/kevo-proxy/kevo-proxy-gui.log"
for _ in $(seq 1 80); do
  grep -q "KEVO-proxy on" "$log" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || break
  sleep 0.25
done
if grep -q "KEVO-proxy on http://127.0.0.1:$port" "$log" 2>/dev/null; then
  health="$(python3 -c 'import sys,urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).status)' \
    "http://127.0.0.1:$port/health" 2>&1)" || true
  [ "$health" = "200" ] || fail "GET /health: $health"
else
  fail "the installed program did not start headless: $(cat "$work/run.out" "$log" 2>/dev/null)"
fi
kill "$proxy_pid" 2>/dev/null
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=""
[ "$(stat -c %a "$home/.local/state/kevo-proxy" 2>/dev/null)" = "700" ] || fail "state folder not 0700"
[ "$(stat -c %a "$log" 2>/dev/null)" = "600" ] || fail "log not 0600"
for name in kevo-proxy-gui.log kevo-archive.jsonl savings.jsonl config.json; do
  [ ! -e "/usr/bin/$name" ] || fail "/usr/bin/$name written beside the executable"
done

step "desktop entries"
for entry in /usr/share/applications/kevo-proxy.desktop /usr/share/kevo-proxy/autostart/kevo-proxy.desktop; do
  desktop-file-validate "$entry" || fail "$entry does not validate"
done

step "systemd-analyze verify"
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify \
  /usr/lib/systemd/user/kevo-proxy.service >"$work/verify.log" 2>&1 || fail "systemd-analyze verify exits $?"
# It reports unknown keys and bad values as warnings with a zero exit.
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify has remarks"; }

step "man page"
MANWIDTH=80 MANPAGER=cat man -l /usr/share/man/man1/kevo-proxy.1.gz >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l exits $?"
for section in NAME SYNOPSIS OPTIONS FILES ENVIRONMENT EXAMPLES; do
  grep -q "^$section" "$work/man.txt" || fail "the man page has no $section"
done
zcat /usr/share/man/man1/kevo-proxy.1.gz | groff -man -Tutf8 -ww -z >"$work/groff.log" 2>&1
[ ! -s "$work/groff.log" ] && [ ! -s "$work/man.err" ] ||
  { cat "$work/groff.log" "$work/man.err"; fail "the man page has warnings"; }

step "dpkg -r"
dpkg -r kevo-proxy >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
status="$(dpkg-query -W -f='${Status}' kevo-proxy 2>/dev/null || true)"
case "$status" in
  "" | *not-installed) ;;
  *) fail "after dpkg -r the package is \"$status\"" ;;
esac
while IFS= read -r path; do
  # Folders may be shared with other packages; files are the package's own.
  if [ -e "$path" ] && [ ! -d "$path" ]; then fail "$path left behind"; fi
done <"$work/files"
for dir in /usr/share/kevo-proxy /usr/share/doc/kevo-proxy; do
  [ ! -e "$dir" ] || fail "$dir left behind"
done
installed=""

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package test passed: $(basename "$deb")"
