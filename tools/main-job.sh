#!/usr/bin/env bash
# The main job: installs what is missing, builds Ostrel, and plays a 48 kHz
# stereo test signal through testKelPCMThread3_play (the "play" demo: 2 s
# aloud, then muted) to the card named in audio.ini, or, on a machine
# without a sound card, to the simulated card. It saves what the card played
# as a WAV file and a spectrogram, and tells what was heard.
#
#   tools/main-job.sh [--pcm FILE] [--dir DIR] [--build DIR]
#     --pcm FILE   play FILE (bare 48000 Hz stereo S16_LE samples) instead of
#                  the generated melody
#     --dir DIR    working directory (default: main-job/ in the build
#                  directory); it holds carplay.pcm, audio.ini, played.raw,
#                  played.wav, played.png and ostrel.log
#     --build DIR  build directory (default: build/ in the repository)
#
# A real card's output is taken on the way to the card, by ALSA's file
# plugin; the simulated card records every frame it plays itself.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=""
build=$repo/build
pcm=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pcm) pcm=$(realpath "$2"); shift 2 ;;
    --dir) work=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--pcm FILE] [--dir DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done

build=$(realpath -m "$build")
work=${work:-$build/main-job}
rate=48000
channels=2
demo_timeout=120

bash "$repo/tools/install-deps.sh"

echo "building in $build"
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target ostrel_cli ostrel_play_report ostrel_simcard_module >/dev/null
ostrel=$build/tools/cli/ostrel
report=$build/tools/cli/ostrel-play-report

mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"

# A melody of plucked tones, about 6 s: so the mute at 2 s falls inside it.
make_melody() {
  local notes=(-9 -9 -2 -2 0 0 -2 -2 -4 -4 -5 -5 -7 -7 -9 -9 -2 -4 -5 -7)
  local tmp
  tmp=$(mktemp -d)
  local i=0
  for n in "${notes[@]}"; do
    sox -q -n -r "$rate" -c "$channels" -b 16 -e signed "$tmp/$(printf %02d $i).wav" \
      synth 0.3 pluck "%$n" gain -6
    i=$((i + 1))
  done
  sox -q "$tmp"/*.wav -t raw -r "$rate" -c "$channels" -b 16 -e signed carplay.pcm
  rm -rf "$tmp"
}

if [ -n "$pcm" ]; then
  cp "$pcm" carplay.pcm
  echo "playing $pcm"
else
  make_melody
  echo "playing a generated melody: $work/carplay.pcm"
fi

have_sound_card() {
  [ -r /proc/asound/cards ] && grep -q '^ *[0-9]' /proc/asound/cards
}

rm -f played.raw played.wav played.png
card_args=()
if have_sound_card; then
  [ -f audio.ini ] || echo "cardname=default" > audio.ini
  card=$(sed -n 's/^cardname=\([^#]*\).*/\1/p' audio.ini | head -n 1)
  card=${card:-default}
  # Plays to the card through a tap that keeps a copy of every frame.
  cat > tap.conf <<CONF
pcm.ostreltap {
	type file
	slave.pcm "$card"
	file "$work/played.raw"
	format "raw"
}
CONF
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$work/tap.conf
  card_args=(ostreltap)
  played=$work/played.raw
  where="sound card \"$card\" (from audio.ini)"
else
  card=sim0
  echo "cardname=$card" > audio.ini
  rm -rf sim && mkdir sim
  # The card's own configuration, alone: nothing of the system's runs in the demo.
  export ALSA_CONFIG_PATH=$build/tools/simcard/ostrel-sim.conf
  export OSTREL_SIM_DIR=$work/sim
  played=$work/sim/$card.play.raw
  where="the simulated card $card (no sound card on this machine)"
fi

echo "playing to $where; the demo takes about 42 s, its log goes to $work/ostrel.log"
status=0
timeout "$demo_timeout" "$ostrel" -C "$work" play "${card_args[@]}" > ostrel.log || status=$?
if [ "$status" -ne 0 ]; then
  echo "the play demo failed (exit status $status); see $work/ostrel.log" >&2
  exit 1
fi
if [ ! -s "$played" ]; then
  echo "the card played nothing; see $work/ostrel.log" >&2
  exit 1
fi
[ "$played" = "$work/played.raw" ] || cp "$played" played.raw

sox -q -t raw -r "$rate" -e signed -b 16 -c "$channels" played.raw played.wav
sox -q played.wav -n spectrogram -o played.png -t "Ostrel play demo on $card" -c "what the card played"

echo
echo "what the card played: $work/played.wav"
echo "its spectrogram:      $work/played.png"
echo "the library's log:    $work/ostrel.log"
echo
echo "what was heard on $card (the demo mutes the stream 2 s after its play request"
echo "and lets it run on through the file; the card gets silence from then on):"
"$report" --rate "$rate" --channels "$channels" --source carplay.pcm played.raw | sed 's/^/  /'
