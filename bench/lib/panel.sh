# Shared by the fault scripts: builds the panel when asked, starts one on a free loopback
# port in a temporary data directory, and ends it (by pid) when the script exits.
#   source bench/lib/panel.sh; start_panel [extra environment assignments...]
# Sets: work (temporary directory), port, panel (pid), base (http://127.0.0.1:port).
build_dir=${BUILD_DIR:-build-release}
BUILD_DIR=$build_dir BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build >&2
bin=$PWD/$build_dir/quorvane
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
panel=
helpers=()
bench_password=bench-password-1

finish() {
  for pid in $panel "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $panel "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

start_panel() {
  env "$@" QUORV_ADMIN_PASSWORD=$bench_password HOME="$work" "$bin" -listen "127.0.0.1:$port" \
    -data "$work/data" 2>>"$work/panel.log" &
  panel=$!
  for _ in $(seq 500); do
    curl -sf -o /dev/null "$base/api/health" && return 0
    kill -0 "$panel" 2>/dev/null || break
    sleep 0.05
  done
  echo "the panel did not start:" >&2
  cat "$work/panel.log" >&2
  exit 1
}

# A session token for the bench account.
login() {
  curl -sf -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$bench_password\"}" "$base/api/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$panel/status"; }
