#!/usr/bin/env bash
# Authors the small test disc in VIDEO_TS/ (run from this folder; needs ffmpeg,
# spumux and dvdauthor). Title 1: 6 s, chapters at 0, 2 and 4 s, AC-3 "en" and
# MP2 "fr" audio, subpictures "en" and "de" first shown 3 s in. Title 2: 3 s,
# the same streams. VTS_01_1.VOB is then cut at a sector boundary inside
# title 1 into VTS_01_1.VOB and VTS_01_2.VOB, so that the title spans two files.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIDEO_FORMAT=NTSC
make_mpg() { # seconds, tone, output
  ffmpeg -v error -y -f lavfi -i "testsrc=size=352x240:rate=30000/1001" \
    -f lavfi -i "sine=f=$2:r=48000" -f lavfi -i "sine=f=$(( $2 * 3 / 2 )):r=48000" -t "$1" \
    -map 0:v -map 1:a -map 2:a -target ntsc-dvd -s 352x240 -b:v 300k -maxrate 600k -bufsize 224k \
    -g 15 -c:a:0 ac3 -b:a:0 64k -ac 1 -c:a:1 mp2 -b:a:1 64k "$3"
}
# ffmpeg numbers MPEG audio from 0xC0 as it does AC-3 from 0x80, which on a
# DVD would both be audio stream 0: the MP2 stream is renumbered 0xC1.
renumber() { # mpg: every PES of stream 0xC0 becomes 0xC1 (2048-byte packs)
  python3 - "$1" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
for pack in range(0, len(data) - 2047, 2048):
    if data[pack:pack + 4] != b'\0\0\1\xba':
        continue
    at = pack + 14 + (data[pack + 13] & 7)
    while at + 6 <= pack + 2048 and data[at:at + 3] == b'\0\0\1':
        if data[at + 3] == 0xC0:
            data[at + 3] = 0xC1
        at += 6 + (data[at + 4] << 8 | data[at + 5])
open(sys.argv[1], 'wb').write(data)
PY
}
make_mpg 6 440 "$work/t1.mpg"
make_mpg 3 550 "$work/t2.mpg"
renumber "$work/t1.mpg"
renumber "$work/t2.mpg"
ffmpeg -v error -y -f lavfi -i "color=c=white:s=96x16,format=rgba" -frames:v 1 "$work/en.png"
ffmpeg -v error -y -f lavfi -i "color=c=yellow:s=64x16,format=rgba" -frames:v 1 "$work/de.png"
for t in 1 2; do
  in="$work/t$t.mpg"
  for s in 0 1; do
    img=$([ $s = 0 ] && echo en.png || echo de.png)
    cat > "$work/s$s.xml" <<XML
<subpictures><stream>
<spu start="00:00:03.00" end="00:00:04.00" image="$work/$img" xoffset="$((40 + s * 120))" yoffset="200"/>
<spu start="00:00:04.50" end="00:00:05.00" image="$work/$img" xoffset="$((40 + s * 120))" yoffset="180"/>
</stream></subpictures>
XML
    spumux -s $s -m dvd "$work/s$s.xml" < "$in" > "$work/t${t}s$s.mpg" 2>/dev/null
    in="$work/t${t}s$s.mpg"
  done
  mv "$in" "$work/title$t.mpg"
done
cat > "$work/disc.xml" <<XML
<dvdauthor dest="$work/disc">
 <vmgm/>
 <titleset>
  <titles>
   <video format="ntsc" resolution="352x240"/>
   <audio lang="en"/><audio lang="fr"/>
   <subpicture lang="en"/><subpicture lang="de"/>
   <pgc><vob file="$work/title1.mpg" chapters="0,2,4"/></pgc>
   <pgc><vob file="$work/title2.mpg"/></pgc>
  </titles>
 </titleset>
</dvdauthor>
XML
dvdauthor -x "$work/disc.xml" 2>/dev/null
rm -rf VIDEO_TS
cp -r "$work/disc/VIDEO_TS" VIDEO_TS
# Cut the title set's VOB 200 sectors in (inside title 1).
vob=VIDEO_TS/VTS_01_1.VOB
dd if=$vob of=VIDEO_TS/VTS_01_2.VOB bs=2048 skip=200 status=none
truncate -s $((200 * 2048)) $vob
