#!/usr/bin/env bash
# bench/outside_input/peak_memory.sh [BUILD_DIR]: the updater's peak resident
# size (and time) against outside input with no natural end: a 32 MiB build
# list, a settings file of 100 MB of keys and a 2 GB sparse one, a BIRD file
# with 2 MiB of zeros after its stream and a small stream of a 370 MB body
# padded out past the 8 times bound, a 36 MB stream whose body inflates to
# 7 times that (254 MB) without padding, and an incompressible file whose
# body is just inside the bound on a BIRD body (the largest a download may
# hold), each from the server (-G) and from the store (-L). Needs /usr/bin/time and python3; writes about 200 MB to a
# temporary folder, removed at the end.
set -euo pipefail
build=$(cd "${1:-build/normal}" && pwd)
updater=$build/updater
sim=$build/sim/updateserver/updateserver-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
serial=40F5849A

python3 - "$work" <<'PY'
import os, struct, sys, zlib
work = sys.argv[1]
head = "device 40F5849A\nlatest 101\nfirmware FW-7\n"
with open(f"{work}/list.conf", "w") as f:
    f.write(head)
    for i in range(32 * 1024 * 1024 // 10):  # lines of 10 bytes: "1000000;1\n"
        f.write("build %07d 1\n" % (1000000 + i))
def block(t, data): return bytes([t]) + struct.pack(">I", len(data)) + data
def field(s): return s.encode().ljust(16, b" ")
desc = block(4, field("101") + field("2.16.0") + field("40F5849A") + field("JV-HUB8"))
def bird(image, pad):
    body = struct.pack(">I", 2) + desc + block(1, struct.pack(">I", 0x1000) + image) + b"\0\0\0\0"
    return b"bird\x01\x01" + zlib.compress(body, 9) + b"\0" * pad
size = 370 * 1000 * 1000
bomb = bird(b"\0" * size, 0)
open(f"{work}/bomb.bird", "wb").write(bomb + b"\0" * (size // 8 - len(bomb) + (1 << 20)))
open(f"{work}/trail.bird", "wb").write(bird(os.urandom(3000), 2 << 20))
# 1.2 KiB of noise in every 8 KiB: the stream is about a seventh of its body.
with open(f"{work}/big8x.bird", "wb") as f:
    z = zlib.compressobj(6)
    out = [b"bird\x01\x01"]
    image_size = 31000 * 8192
    head_body = struct.pack(">I", 2) + desc + bytes([1]) + struct.pack(">I", 4 + image_size) + struct.pack(">I", 0x1000)
    out.append(z.compress(head_body))
    for i in range(31000):
        out.append(z.compress(os.urandom(1200) + b"\0" * (8192 - 1200)))
    out.append(z.compress(b"\0\0\0\0") + z.flush())
    f.write(b"".join(out))
open(f"{work}/edge.bird", "wb").write(bird(os.urandom((16 << 20) - 4096), 0))
for name in ("bomb", "trail", "big8x", "edge"):
    open(f"{work}/{name}.conf", "w").write(head + f"build 101 2.16.0 {name}.bird\n")
with open(f"{work}/keys.settings", "w") as f:
    i = n = 0
    while n < 100 * 1024 * 1024:
        line = "KEY%09d=value of key %d\n" % (i, i)
        f.write(line)
        n += len(line)
        i += 1
PY
truncate -s 2G "$work/sparse.settings"

peak() {  # label, then the updater's arguments
  local label=$1; shift
  /usr/bin/time -f "$label: %M KiB peak, %e s, exit %x" -o "$work/time" "$updater" "$@" >/dev/null 2>"$work/err" || true
  cat "$work/time" | grep -v "^Command exited"
}
serve() {  # config; sets url
  coproc SIM { exec "$sim" --config "$work/$1" --log /dev/null; }
  read -r _ <&"${SIM[0]}"
  read -r url <&"${SIM[0]}"
}

serve list.conf
peak "32 MiB build list, -B" -u "$url" -i "$work/s1" -B -d $serial
peak "32 MiB build list, -G -b 1000005" -u "$url" -i "$work/s1" -G -b 1000005 -d $serial
kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true
for name in trail bomb big8x edge; do
  serve $name.conf
  peak "BIRD $name, -G" -u "$url" -i "$work/$name" -G -d $serial
  kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true
  mkdir -p "$work/$name/updater/$serial"
  cp "$work/$name.bird" "$work/$name/updater/$serial/101.bird"
  peak "BIRD $name in the store, -L" -i "$work/$name" -L -d $serial
done
for name in keys sparse; do
  mkdir -p "$work/$name/updater/$serial"
  mv "$work/$name.settings" "$work/$name/updater/$serial/.settings"
  peak ".settings $name, -L" -i "$work/$name" -L -d $serial
done
