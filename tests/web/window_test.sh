#!/usr/bin/env bash
# The desktop window under Xvfb: it starts with a display, shows the page, the
# page's first bound calls are answered, and a second launch hands over to the
# first instance and exits 0. Writes a screenshot to tests/web/artifacts.
#   tests/web/window_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (make deps): skipped"; exit 77; }
done
if ! grep -q "KEVO_GTK_FOUND:INTERNAL=1" "$build/CMakeCache.txt"; then
  echo "built without the desktop window: skipped"
  exit 77
fi

dir="$(mktemp -d /tmp/kevo-window-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
# The window is a module the program finds beside itself.
cp "$build/kevo-proxy" "$build/kevo-proxy-gtk.so" "$dir/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"host":"127.0.0.1","port":%s}' "$port" >"$dir/config.json"
mkdir -p "$here/artifacts"
shot="$here/artifacts/window.png"
rm -f "$shot"

cat >"$dir/session.sh" <<'INNER'
set -u
cd "$1"
./kevo-proxy >first.out 2>&1 &
first=$!
ready=""
for _ in $(seq 1 120); do
  if grep -q "window: snapshot written" kevo-proxy-gui.log 2>/dev/null; then ready=1; break; fi
  kill -0 "$first" 2>/dev/null || break
  sleep 0.25
done
[ -n "$ready" ] || { echo "the window never reported ready"; cat first.out; exit 1; }
timeout 20 ./kevo-proxy --minimized >second.out 2>&1
second=$?
[ "$second" -eq 0 ] || { echo "second launch exited $second"; cat second.out; exit 1; }
for _ in $(seq 1 40); do
  grep -q "window: shown for a second launch" kevo-proxy-gui.log && break
  sleep 0.25
done
kill -0 "$first" 2>/dev/null || { echo "the first instance is gone"; exit 1; }
kill "$first"
wait "$first" 2>/dev/null
exit 0
INNER

KEVO_WINDOW_SNAPSHOT="$shot" timeout 120 xvfb-run -a -s "-screen 0 1024x768x24" \
  dbus-run-session -- bash "$dir/session.sh" "$dir" 2>"$dir/xvfb.err" || {
  cat "$dir/xvfb.err" "$dir/kevo-proxy-gui.log" 2>/dev/null
  exit 1
}
log="$dir/kevo-proxy-gui.log"
fail=0
check() { grep -q "$1" "$log" || { echo "missing in the log: $1"; fail=1; }; }
check "KEVO-proxy on http://127.0.0.1:$port"
check "window: control panel ready (Running on 127.0.0.1:$port)"
check "window: shown for a second launch"
check "another instance runs: it shows its window"
[ -s "$shot" ] || { echo "no screenshot"; fail=1; }
if [ "$(grep -c "KEVO-proxy on" "$log")" -ne 1 ]; then echo "the second launch started a proxy"; fail=1; fi
[ $fail -eq 0 ] || { cat "$log"; exit 1; }
echo "window test passed; screenshot: $shot"
