#!/usr/bin/env python3
"""Replaces the MPEG audio of an MPEG-1 system stream with AAC in ADTS frames.

usage: mux_adts_system_stream.py IN.mpg IN.aac OUT.mpg [FRAMES_PER_PACKET]

FFmpeg's MPEG-1 system-stream muxer refuses AAC, so system streams with AAC on
an MPEG audio stream id are made with this. Every pack and packet of IN.mpg is
kept except the packets of stream 0xC0; the ADTS frames of IN.aac (48 kHz, 1024
samples a frame) take their place on 0xC0, FRAMES_PER_PACKET (default 4) to a
packet, each packet in a pack of its own with a PTS, timed from the first PTS of
the replaced stream.

tests/samples/h264_aac_sys.mpg was made from tests/samples/h264_mp2_sys.mpg and
  ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -b:a 48k -ac 1 -f adts a.aac
"""
import struct, sys


def read_ts(b):
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def ts_field(prefix, v):
    return bytes([prefix << 4 | (v >> 30 & 7) << 1 | 1, v >> 22 & 0xFF, (v >> 15 & 0x7F) << 1 | 1,
                  v >> 7 & 0xFF, (v & 0x7F) << 1 | 1])


def packet_pts(p):
    i = 6
    while p[i] == 0xFF:
        i += 1
    if p[i] >> 6 == 1:
        i += 2
    return read_ts(p[i:i + 5]) if p[i] >> 4 in (2, 3) else None


def units(d):
    """(pack header, [packets]) in file order; the end code is dropped."""
    i, packs = 0, []
    while i + 4 <= len(d):
        assert d[i:i + 3] == b"\0\0\1", hex(i)
        code = d[i + 3]
        if code == 0xBA:
            packs.append((d[i:i + 12], []))
            i += 12
        elif code == 0xB9:
            break
        else:
            n = 6 + (d[i + 4] << 8 | d[i + 5])
            packs[-1][1].append(d[i:i + n])
            i += n
    return packs


def adts_frames(d):
    i, out = 0, []
    while i + 7 <= len(d):
        assert d[i] == 0xFF and d[i + 1] & 0xF6 == 0xF0
        n = (d[i + 3] & 3) << 11 | d[i + 4] << 3 | d[i + 5] >> 5
        out.append(d[i:i + n])
        i += n
    return out


def audio_packet(pts, payload):
    # STD_buffer_scale 1, STD_buffer_size 32 (4 KiB), then the PTS.
    body = b"\x60\x20" + ts_field(2, pts) + payload
    return b"\0\0\1\xc0" + struct.pack(">H", len(body)) + body


def main():
    src, aac, dst = sys.argv[1:4]
    per = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    packs = units(open(src, "rb").read())
    frames = adts_frames(open(aac, "rb").read())
    audio_pts = [packet_pts(p) for _, ps in packs for p in ps if p[3] == 0xC0 and packet_pts(p) is not None]
    base = audio_pts[0]
    groups = [(base + k * 1920, b"".join(frames[k:k + per])) for k in range(0, len(frames), per)]
    out = bytearray()
    g = 0
    for header, packets in packs:
        kept = [p for p in packets if p[3] != 0xC0]
        replaced = len(kept) != len(packets)
        if kept:
            out += header + b"".join(kept)
        if not replaced:
            continue
        # Where an MPEG audio packet was: the AAC due up to its time.
        due = audio_pts.pop(0) if audio_pts else float("inf")
        while g < len(groups) and groups[g][0] <= due:
            out += header + audio_packet(*groups[g])
            g += 1
    for group in groups[g:]:
        out += packs[-1][0] + audio_packet(*group)
    out += b"\0\0\1\xb9"
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
