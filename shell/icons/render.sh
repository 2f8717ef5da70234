#!/usr/bin/env bash
# Renders the committed icon files from monogram.svg. Run by hand after changing the drawing;
# the build only reads the results. Needs rsvg-convert (librsvg2-bin), ImageMagick and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's own convert, not a wrapper that may sit earlier on PATH.
im=/usr/bin/convert
navy='rgb(18,49,94)'
# Only the chunks a PNG needs (and pHYs): nothing that changes colours or makes the bytes differ per run.
png_out=(-define png:exclude-chunks=date,time,tEXt,zTXt,iTXt,bKGD,gAMA,cHRM,sRGB,iCCP,vpAg,oFFs -define png:bit-depth=8
  -define png:color-type=6)

# Tray template: the shape in alpha only. The colour channels are forced to 0 so that no
# antialiasing leftover tints the icon when the system draws it as a template.
rsvg-convert -w 44 -h 44 monogram.svg -o "$work/tray.png"
"$im" "$work/tray.png" -channel RGB -evaluate set 0 +channel -units PixelsPerCentimeter -density 10 \
  "${png_out[@]}" tray-template.png

# Bundle icon at one size: white monogram, 78% of the side, centred on a navy square (opaque).
bundle() {
  local size=$1 out=$2 mark
  mark=$(( size * 78 / 100 ))
  rsvg-convert -w "$mark" -h "$mark" monogram.svg -o "$work/mark.png"
  "$im" -size "${size}x${size}" "xc:$navy" \
    \( "$work/mark.png" -channel RGB -evaluate set 100% +channel \) -gravity center -composite \
    -alpha off -alpha set "${png_out[@]}" "$out"
}

bundle 32 32x32.png
bundle 128 128x128.png
bundle 256 128x128@2x.png
for s in 16 48 64 512; do bundle "$s" "$work/$s.png"; done

"$im" "$work/16.png" 32x32.png "$work/48.png" "$work/64.png" 128x128.png 128x128@2x.png icon.ico

# ICNS: a list of PNG entries, each tagged with its size type.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
entries = [(b"icp4", f"{work}/16.png"), (b"icp5", "32x32.png"), (b"ic07", "128x128.png"),
           (b"ic08", "128x128@2x.png"), (b"ic09", f"{work}/512.png")]
body = b""
for tag, path in entries:
    data = open(path, "rb").read()
    body += tag + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
echo "rendered: tray-template.png 32x32.png 128x128.png 128x128@2x.png icon.ico icon.icns"
