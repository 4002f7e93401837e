#!/usr/bin/env bash
# Builds a language folder of the IVR: its Menu.cfg, and its prompts
# spoken by espeak-ng from prompts.txt, then made 16-bit mono PCM at 8000
# samples per second with a 44-byte header by sox (no dither, repeatable);
# beep.wav and background.wav are made by sox.
#   make_prompts.sh SOURCE_FOLDER VOICE OUTPUT_FOLDER
set -euo pipefail
src=$1
voice=$2
out=$3
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
to8k=(-R -D -r 8000 -b 16 -c 1 -e signed-integer)
while IFS='|' read -r name text; do
  case "$name" in ''|'#'*) continue ;; esac
  espeak-ng -v "$voice" -w "$tmp/speech.wav" "$text"
  sox -R -D "$tmp/speech.wav" "${to8k[@]}" "$out/$name"
done < "$src/prompts.txt"
sox -R -D -n "${to8k[@]}" "$out/beep.wav" synth 0.4 sine 1000 gain -6
sox -R -D -n "${to8k[@]}" "$out/background.wav" synth 0.2 sine 440 gain -40
cp "$src/Menu.cfg" "$out/Menu.cfg"
