#!/usr/bin/env bash
# Builds the Windows filter module and its test program, 32-bit and 64-bit, and
# proves them under Wine, headless, in a prefix inside each build folder: the
# module registers through regsvr32 (class key, InprocServer32, the filter
# mapper's record); Wine's filter graph and file source drive the splitter with
# the test program's own sinks, and every pin's bytes (payload and whole packets)
# equal what the Linux command writes for the same file; seeking, Stop/Pause/Run
# cycles and a graph released while running end cleanly; the MPEG audio and
# MPEG-1 video pins feed the system's own MPEG decoders, which decode what FFmpeg
# decodes from the same stream; the module's spooled source reads each file
# through a pipe (an anonymous pipe's handle, a named pipe by name, standard
# input) and the pins' bytes are those of the file, a pipe that closes early is
# refused as a file of the same bytes is, a spool held to 64 KiB of memory
# gives every byte back through its temporary file, a pipe that stalls is
# followed to its end, a seek forwards on it lands as on the file, and a graph
# released while its pipe is silent ends; unregistering removes
# every record.
# Usage: scripts/test-windows.sh [i686|x86_64 ...]
set -euo pipefail
cd "$(dirname "$0")/.."
archs=("$@")
if [ ${#archs[@]} -eq 0 ]; then archs=(i686 x86_64); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
wine_packages=(wine wine64)
if [[ " ${archs[*]} " == *" i686 "* ]]; then
  # 32-bit programs need the 32-bit Wine, from Debian's i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
  fi
  wine_packages+=(wine32:i386)
fi
# Wine's MPEG decoders decode through the host's GStreamer, of the width of the
# Wine that runs them: mpg123audiodec (good) for audio, mpeg2dec (ugly) for video.
for w in "${archs[@]}"; do
  arch=amd64
  if [ "$w" = i686 ]; then arch=i386; fi
  wine_packages+=(gstreamer1.0-plugins-base:$arch gstreamer1.0-plugins-good:$arch gstreamer1.0-plugins-ugly:$arch)
done
scripts/install-deps.sh "${wine_packages[@]}"
scripts/build-windows.sh "${archs[@]}"
# The Linux stand-in declares the system's interfaces as its headers do.
order_ok=1
tests/windows/interface-order.sh || order_ok=0

# The Linux command writes the expected streams.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${MPEGSPLIT_JOBS:-$(nproc)}" --target mpegsplit mpegsplit_filter
export MPEGSPLIT_REGISTRY="$PWD/build/registry-windows-test.reg"
expected="$PWD/build/windows-expected"
rm -rf "$expected"
mkdir -p "$expected"
# Every sample the splitter handles (the Linux command splits it).
samples=()
for f in tests/samples/*; do
  [ -f "$f" ] || continue
  if build/mpegsplit demux -q --null "$f" 2>/dev/null; then
    samples+=("$f")
  else
    echo "not a stream the splitter handles, left out: $f"
  fi
done
for f in "${samples[@]}"; do
  n=$(basename "$f")
  for mode in payload pes; do
    out="$expected/$n.$mode"
    # --raw: the payloads as the pins deliver them, which is what the filter's
    # pins give the Windows graph (no WAV or VobSub files).
    build/mpegsplit demux -q --raw $([ $mode = pes ] && echo --pes) -o "$out.d" "$f"
    (cd "$out.d" && for s in [0-9]*-*; do
       case "$s" in *.csv) continue ;; esac
       # A file of a pin whose name another pin shares carries the stream id
       # after the name (3-Subpicture-0xBD-0x21.sup): the pin is 3-Subpicture.
       pin=$(printf '%s\n' "${s%.*}" | sed -E 's/-0x[0-9A-F]{2}(-0x[0-9A-F]{2})?$//')
       echo "pin $pin $(stat -c %s "$s") $(md5sum < "$s" | cut -d' ' -f1)"
     done) | sort > "$out"
  done
done

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
if [ "$order_ok" -eq 1 ]; then pass; else fail "interface order of the Linux stand-in"; fi

clsid='{70CB37DC-5FF7-4450-938D-D14EEDF78DCD}'
source_clsid='{FD26DE7B-1B7F-4971-9834-38C4B2ACF6B8}'
category='{083863F1-70DE-11D0-BD40-00A0C911CE86}'
for a in "${archs[@]}"; do
  b="$PWD/build-windows-$a"
  export WINEPREFIX="$b/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  export WINEARCH=win64
  # The decoders named above, whatever else the host has: with FFmpeg's GStreamer
  # plugins (gstreamer1.0-libav) installed, Wine's MPEG audio decoder would build
  # on avdec_mp2float, which decodes only the first samples it is given there.
  export GST_PLUGIN_FEATURE_RANK="avdec_mp1float:NONE,avdec_mp2float:NONE,avdec_mp3float:NONE,avdec_mp3:NONE"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
  fi
  # The registry view of the module's own width.
  if [ "$a" = i686 ]; then regsvr32='C:\windows\syswow64\regsvr32.exe'; view=/reg:32
  else regsvr32='regsvr32'; view=/reg:64; fi
  module=$(winepath -w "$b/mpegsplit_filter.ax")
  program="$b/WineGraphTest.exe"

  # One run of the test program: its last line must report no failure (a
  # program that did not run at all prints nothing).
  run() {
    local log
    # A run that hangs fails rather than holding the script.
    log=$(timeout 600 wine "$program" "$@" 2>/dev/null | tr -d '\r') || true
    if printf '%s\n' "$log" | tail -n1 | grep -Eq '^[1-9][0-9]* passed, 0 failed$'; then
      pass
    elif printf '%s\n' "$log" | tail -n1 | grep -q '^skipped: '; then
      skipped=$((skipped + 1))
      echo "SKIPPED: $a WineGraphTest $*: $(printf '%s\n' "$log" | tail -n1 | cut -d' ' -f2-)"
    else
      fail "$a WineGraphTest $*"
      printf '%s\n' "$log" | sed 's/^/    /'
    fi
    RUN_LOG=$log
  }
  # The last run's pin lines against the Linux command's for the same file.
  same_pins() {
    if diff <(printf '%s\n' "$RUN_LOG" | grep '^pin ' | sort) "$2" >/dev/null; then
      pass
    else
      fail "$1: pins differ from the Linux command's"
      diff <(printf '%s\n' "$RUN_LOG" | grep '^pin ' | sort) "$2" | sed 's/^/    /' || true
    fi
  }

  if wine "$regsvr32" /s "$module" >/dev/null 2>&1; then pass; else fail "$a regsvr32"; fi
  server=$(wine reg query "HKCR\\CLSID\\$clsid\\InprocServer32" $view 2>/dev/null | tr -d '\r') || true
  if printf '%s' "$server" | grep -Fq "$module" && printf '%s' "$server" | grep -Eq 'ThreadingModel +REG_SZ +Both'; then
    pass
  else
    fail "$a InprocServer32 names the module with ThreadingModel Both"
  fi
  if wine reg query "HKCR\\CLSID\\$category\\Instance\\$clsid" $view >/dev/null 2>&1; then pass
  else fail "$a filter mapper record"; fi
  server=$(wine reg query "HKCR\\CLSID\\$source_clsid\\InprocServer32" $view 2>/dev/null | tr -d '\r') || true
  if printf '%s' "$server" | grep -Fq "$module" && wine reg query "HKCR\\CLSID\\$category\\Instance\\$source_clsid" $view >/dev/null 2>&1; then
    pass
  else
    fail "$a the spooled source's InprocServer32 and filter mapper record"
  fi

  for f in "${samples[@]}"; do
    n=$(basename "$f")
    for mode in payload pes; do
      run streams "$(winepath -w "$f")" $mode
      same_pins "$a $n $mode" "$expected/$n.$mode"
    done
    # The same file through a pipe into the spooled source: payloads through an
    # anonymous pipe's handle, whole packets through a named pipe by its name.
    run spooled "$(winepath -w "$f")" payload anonymous
    same_pins "$a $n through a pipe, payload" "$expected/$n.payload"
    run spooled "$(winepath -w "$f")" pes named
    same_pins "$a $n through a named pipe, pes" "$expected/$n.pes"
  done
  stall_sample=tests/samples/dvd_ac3_mp2.vob
  stall_name=$(basename "$stall_sample")
  run spooled-stdin payload < <(cat "$stall_sample")
  same_pins "$a $stall_name from standard input through a pipe" "$expected/$stall_name.payload"
  run spooled-spill "$(winepath -w "$stall_sample")" pes
  same_pins "$a $stall_name through a spool that spills to its file" "$expected/$stall_name.pes"
  run spooled-early empty
  run spooled-early junk
  run spooled-stall "$(winepath -w "$stall_sample")" payload
  same_pins "$a $stall_name through a pipe that stalls" "$expected/$stall_name.payload"
  run spooled-release "$(winepath -w "$stall_sample")"
  run seek "$(winepath -w tests/samples/dvd_ac3_mp2.vob)" 4
  run spooled-seek "$(winepath -w tests/samples/dvd_ac3_mp2.vob)" 4
  run cycles "$(winepath -w tests/samples/mpeg1_sys.mpg)"
  # The MPEG audio and MPEG-1 video pins through the system's own decoders
  # decode to FFmpeg's amounts (tests/windows/decoded.txt, within one frame).
  while read -r n kind figure picture; do
    case "$n" in ''|'#'*) continue ;; esac
    [[ " ${samples[*]} " == *" tests/samples/$n "* ]] || continue
    run decode "$(winepath -w "tests/samples/$n")" "$kind" "$figure" $picture
  done < tests/windows/decoded.txt

  if wine "$regsvr32" /s /u "$module" >/dev/null 2>&1; then pass; else fail "$a regsvr32 /u"; fi
  if wine reg query "HKCR\\CLSID\\$clsid" $view >/dev/null 2>&1 ||
     wine reg query "HKCR\\CLSID\\$category\\Instance\\$clsid" $view >/dev/null 2>&1 ||
     wine reg query "HKCR\\CLSID\\$source_clsid" $view >/dev/null 2>&1 ||
     wine reg query "HKCR\\CLSID\\$category\\Instance\\$source_clsid" $view >/dev/null 2>&1; then
    fail "$a records left after regsvr32 /u"
  else
    pass
  fi
  run unregistered
  wineserver -k || true
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
