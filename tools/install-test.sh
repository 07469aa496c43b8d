#!/usr/bin/env bash
# Checks Ostrel the way an application team consumes it:
#   1. cmake --install of a build into a scratch prefix, and the files it holds;
#   2. a C program built with the pkg-config module "ostrel" from that prefix;
#   3. the example application (examples/, its own CMake project) built with
#      the CMake package "Ostrel" from that prefix, recording from and playing
#      to the installed simulated card; the installed "ostrel" on that card;
#   4. the Debian packages built by dpkg-buildpackage, the files of each, and
#      the example built against libostrel0 and libostrel-dev unpacked into a
#      scratch root (dpkg -x), run on the simulated card.
#
#   tools/install-test.sh [--build DIR] [--no-deb] [--deb-arch ARCH]...
#     --build DIR      the build to install (default: build/, configured and
#                      built here when it is missing)
#     --no-deb         skip the Debian packages
#     --deb-arch ARCH  also cross-build the packages for arm64 or armhf, with
#                      the toolchain files of the cross tests, and check their
#                      files (nothing of the target runs)
# Everything goes to a scratch directory under the build directory.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build
deb=1
deb_arches=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --no-deb) deb=0; shift ;;
    --deb-arch)
      case "${2:-}" in
        arm64|armhf) deb_arches+=("$2") ;;
        *) echo "unknown package architecture '${2:-}': arm64 or armhf" >&2; exit 2 ;;
      esac
      shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--no-deb] [--deb-arch arm64|armhf]..." >&2; exit 2 ;;
  esac
done

deps=(--packaging)
[ ${#deb_arches[@]} -gt 0 ] && deps+=(--cross)
bash "$repo/tools/install-deps.sh" "${deps[@]}"

scratch=$build/install-test
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() { echo "install-test: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "install-test: ok: $*"; }

# Every path in $2 (one a line, relative) exists under $1.
expect_files() {
  local root=$1 list=$2 what=$3 path
  while IFS= read -r path; do
    [ -z "$path" ] && continue
    if [ -e "$root/$path" ] || [ -L "$root/$path" ]; then :; else fail "$what lacks $path"; fi
  done <<< "$list"
}

# The number of leading all-zero bytes of a file from an offset, in 4-byte
# frames (16-bit stereo), or -1 when it is all silence.
leading_silence() {
  tail -c +$(($2 + 1)) "$1" | od -An -v -tx1 -w4 |
    awk '$0 != " 00 00 00 00" { print (NR - 1) * 4; found = 1; exit } END { if (!found) print -1 }' ||
    true  # awk stops reading at the first sound: the writers then end on SIGPIPE
}

# Records 2 s from sim1 (the card's frame-index pattern) and plays the
# recording to sim0 with the example program $1, against the card's ALSA
# configuration $2; what sim0 played must be the recording, byte for byte,
# after the start-up silence of each.
run_example() {
  local program=$1 conf=$2 work=$3
  mkdir -p "$work/sim"
  (
    cd "$work"
    export ALSA_CONFIG_PATH=$conf OSTREL_SIM_DIR=$work/sim
    timeout 60 "$program" record sim1 rec.wav 2 > record.log &&
      timeout 60 "$program" play sim0 rec.wav > play.log
  ) || { fail "the example did not run ($work/*.log)"; return; }
  local header=44 size lead_rec lead_played
  size=$(($(stat -c %s "$work/rec.wav") - header))
  lead_rec=$(leading_silence "$work/rec.wav" $header)
  lead_played=$(leading_silence "$work/sim/sim0.play.raw" 0)
  if [ "$size" -ne 384000 ] || [ "$lead_rec" -lt 0 ] || [ "$lead_played" -lt 0 ]; then
    fail "the example recorded $size bytes (silence $lead_rec) and played silence $lead_played"
  elif cmp -s -n $((size - lead_rec)) -i $((header + lead_rec)):"$lead_played" "$work/rec.wav" \
      "$work/sim/sim0.play.raw"; then
    pass "example: recorded sim1's pattern and played it to sim0 intact ($work)"
  else
    fail "sim0 did not play what the example recorded ($work)"
  fi
}

# 1. Install into a scratch prefix.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$build" -j "$(nproc)" > /dev/null
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
headers=$(cd "$repo/include" && ls ./*.h | sed 's#^\./#include/ostrel/#')
headers="$headers
include/ostrel/kel_version.h"
expect_files "$prefix" "$libdir/libostrel.so
$libdir/libostrel.so.0
$libdir/libostrel.so.0.1.0
$headers
bin/ostrel
bin/ostrel-play-report
$libdir/pkgconfig/ostrel.pc
$libdir/cmake/Ostrel/OstrelConfig.cmake
$libdir/cmake/Ostrel/OstrelConfigVersion.cmake
$libdir/cmake/Ostrel/OstrelTargets.cmake
$libdir/ostrel/libasound_module_pcm_ostrelsim.so
share/ostrel/ostrel-sim.conf
share/doc/ostrel/building-against-ostrel.md" "the install"
[ "$(readlink "$prefix/$libdir/libostrel.so.0")" = libostrel.so.0.1.0 ] || fail "libostrel.so.0 does not link to libostrel.so.0.1.0"
pass "cmake --install into $prefix"

# 2. pkg-config: a C99 program that includes every public header and asks
# the version; and the side-by-side recorder, which describes its stream in
# the library's own names, built with pkg-config's flags alone: nothing of
# ALSA (no header, no -lasound).
consumer=$scratch/pkg-config-consumer.c
{
  for h in "$repo"/include/*.h; do echo "#include \"$(basename "$h")\""; done
  echo '#include "kel_version.h"'
  echo '#include <string.h>'
  echo 'int main(void) { return KelUpTicksUs() > 0 && strcmp(KelVersion(), OSTREL_VERSION_STRING) == 0 ? 0 : 1; }'
} > "$consumer"
pc_path=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
if cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$scratch/pkg-config-consumer" "$consumer" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs ostrel) &&
    LD_LIBRARY_PATH=$prefix/$libdir "$scratch/pkg-config-consumer"; then
  pass "pkg-config: $(PKG_CONFIG_PATH=$pc_path pkg-config --modversion ostrel), built and ran a C99 program"
else
  fail "a C99 program did not build or run with pkg-config's flags for ostrel"
fi
recorder=$scratch/pkg-config-recorder
recorder_source=$repo/examples/side-by-side/ostrel_record.c
# shellcheck disable=SC2046
if cc -std=c11 -Wall -Wextra -Werror -o "$recorder" "$recorder_source" \
    $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs ostrel) &&
    ! cc -std=c11 -M "$recorder_source" $(PKG_CONFIG_PATH=$pc_path pkg-config --cflags ostrel) | grep -q 'alsa/' &&
    ! readelf -d "$recorder" | grep -q 'NEEDED.*libasound'; then
  pass "pkg-config alone built a program describing its stream with KELPCM_FORMAT_S16_LE, without ALSA"
else
  fail "the side-by-side recorder did not build with pkg-config's flags alone, or links libasound itself"
fi

# 3. The example with the CMake package, and the installed "ostrel", on the
# installed simulated card.
example_build() {
  local dir=$1 prefix_path=$2
  cmake -S "$repo/examples" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix_path" > "$dir.log" 2>&1 &&
    cmake --build "$dir" >> "$dir.log" 2>&1
}
if example_build "$scratch/example" "$prefix"; then
  pass "example built with find_package(Ostrel) from $prefix"
  run_example "$scratch/example/ostrel-wav" "$prefix/share/ostrel/ostrel-sim.conf" "$scratch/example-run"
else
  fail "the example did not build against $prefix ($scratch/example.log)"
fi
demo=$scratch/installed-ostrel
mkdir -p "$demo/sim"
head -c 192000 /dev/urandom > "$demo/carplay.pcm"
if (cd "$demo" && ALSA_CONFIG_PATH=$prefix/share/ostrel/ostrel-sim.conf OSTREL_SIM_DIR=$demo/sim \
      timeout 60 "$prefix/bin/ostrel" -C "$demo" send2-play sim0 > ostrel.log) &&
    [ -s "$demo/sim/sim0.play.raw" ]; then
  pass "the installed ostrel played to the installed simulated card"
else
  fail "the installed ostrel did not play to the installed simulated card ($demo/ostrel.log)"
fi

# 4. Debian packages, for the build machine ("") or cross-built for $1.
packages() {
  local arch=$1 debs=$scratch/deb${1:+-$1}
  local arch_args=()
  [ -n "$arch" ] && arch_args=(-a "$arch")
  mkdir -p "$debs/ostrel"
  # dpkg-buildpackage writes the packages next to the source tree: a copy of
  # the tracked files, so nothing lands in or beside the repository.
  (cd "$repo" && git ls-files -z | tar --null -cf - -T -) | tar -xf - -C "$debs/ostrel"
  if ! (cd "$debs/ostrel" && dpkg-buildpackage -b -us -uc "${arch_args[@]}" > "$debs/build.log" 2>&1); then
    fail "dpkg-buildpackage -b -us -uc ${arch_args[*]} failed ($debs/build.log)"
    tail -30 "$debs/build.log" >&2
    return
  fi
  local host_arch multiarch version
  host_arch=$(dpkg-architecture "${arch_args[@]}" -qDEB_HOST_ARCH 2>/dev/null)
  multiarch=$(dpkg-architecture "${arch_args[@]}" -qDEB_HOST_MULTIARCH 2>/dev/null)
  version=$(cd "$debs/ostrel" && dpkg-parsechangelog -SVersion)
  package() { echo "$debs/$1_${version}_${host_arch}.deb"; }
  contents() { dpkg-deb -c "$(package "$1")" | awk '{ print $6 }' | sed 's#^\./##'; }
  check_package() {
    local name=$1 list=$2 path have
    if [ ! -f "$(package "$name")" ]; then
      fail "no package $name for $host_arch"
      return
    fi
    have=$(contents "$name")
    while IFS= read -r path; do
      [ -z "$path" ] && continue
      grep -qx "$path" <<< "$have" || fail "$name ($host_arch) lacks $path"
    done <<< "$list"
    pass "$name ($host_arch): $(grep -vc '/$' <<< "$have") files, all expected ones there"
  }
  local lib=usr/lib/$multiarch
  check_package libostrel0 "$lib/libostrel.so.0
$lib/libostrel.so.0.1.0"
  check_package libostrel-dev "$lib/libostrel.so
$(sed 's#^#usr/#' <<< "$headers")
$lib/pkgconfig/ostrel.pc
$lib/cmake/Ostrel/OstrelConfig.cmake
$lib/cmake/Ostrel/OstrelConfigVersion.cmake
$lib/cmake/Ostrel/OstrelTargets.cmake"
  check_package ostrel-tools "usr/bin/ostrel
usr/bin/ostrel-play-report
$lib/ostrel/libasound_module_pcm_ostrelsim.so
usr/share/ostrel/ostrel-sim.conf"
  if contents libostrel0 | grep -q '^usr/lib/.*/libostrel\.so$'; then fail "libostrel0 holds the unversioned link"; fi
  if [ -n "$arch" ]; then
    # Nothing of the target runs here; its library must be the target's code.
    local unpacked=$debs/root machine
    dpkg -x "$(package libostrel0)" "$unpacked"
    machine=$(readelf -h "$unpacked/$lib/libostrel.so.0.1.0" | sed -n 's/^ *Machine: *//p')
    case "$arch:$machine" in
      arm64:AArch64|armhf:ARM) pass "libostrel0 ($host_arch) holds $machine code" ;;
      *) fail "libostrel0 ($host_arch) holds code for '$machine'" ;;
    esac
    return
  fi
  local root=$debs/root
  dpkg -x "$(package libostrel0)" "$root"
  dpkg -x "$(package libostrel-dev)" "$root"
  if ! example_build "$scratch/example-deb" "$root/usr"; then
    fail "the example did not build against the unpacked packages ($scratch/example-deb.log)"
    return
  fi
  pass "example built against libostrel0 and libostrel-dev unpacked into $root"
  # It runs on the library of the unpacked packages and the build tree's
  # simulated card.
  if ldd "$scratch/example-deb/ostrel-wav" | grep -q "$root/$lib/libostrel.so.0"; then
    run_example "$scratch/example-deb/ostrel-wav" "$build/tools/simcard/ostrel-sim.conf" "$scratch/example-deb-run"
  else
    fail "the example from the packages does not load their libostrel.so.0"
  fi
}

if [ "$deb" -eq 1 ]; then
  packages ""
  for arch in "${deb_arches[@]}"; do packages "$arch"; done
fi

if [ "$failures" -ne 0 ]; then
  echo "install-test: $failures check(s) failed" >&2
  exit 1
fi
echo "install-test: every check passed"
