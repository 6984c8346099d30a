#!/bin/bash
# CPU peer for the benchmarks' scenes as ffmpeg filter graphs, N frames at WxH:
#   peer-scene.sh W H N               the reference scene (the shared peer as it stands)
#   peer-scene.sh W H N unrelated     a crossfade between two full composites that share nothing
#                                     (look B a different still with its own layers)
#   peer-scene.sh W H N clip FILE     the clip decoded as the full-frame layer under the gradient, text
#                                     and colour layers; two outputs (the second without the text) and
#                                     a preview, as the engine's video scene
W=${1:-1920}; H=${2:-1080}; N=${3:-300}; MODE=${4:-reference}
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$MODE" = reference ]; then
  # The shared peer beside the source tree (a checkout in a folder of work trees sits one deeper).
  for shared in "$HERE/../../shared/bench/peer-scene.sh" "$HERE/../../../shared/bench/peer-scene.sh"; do
    [ -f "$shared" ] && exec bash "$shared" "$W" "$H" "$N"
  done
  echo "no shared peer-scene.sh beside the source tree" >&2; exit 2
fi
T=${TMPDIR:-/tmp}
[ -f "$T/peer-still.png" ] || ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 1 "$T/peer-still.png"
[ -f "$T/peer-still-b.png" ] || ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=size=1920x1080:rate=60 -frames:v 1 "$T/peer-still-b.png"
# One look: [base] with the gradient, a blurred text-sized picture and a colour box laid over it.
look() { # base gradient text label hue
  echo "[$2]format=bgra,colorchannelmixer=aa=0.5[$5g];[$1][$5g]overlay=format=auto[$5a];\
[$3]scale=$((W/3)):$((H/6)),format=bgra,gblur=sigma=6[$5t];[$5a][$5t]overlay=x=$((W/3)):y=$((H*2/3)):format=auto[$5b];\
color=c=0x20c020@0.7:size=$((W/2))x$((H/4)):rate=60,format=bgra,hue=h=$4:s=0.5[$5c];\
[$5b][$5c]overlay=x=100:y=100:format=auto,format=bgra[$5]"
}
case "$MODE" in
unrelated)
  ffmpeg -hide_banner -loglevel error -nostats \
   -loop 1 -framerate 60 -i "$T/peer-still.png" \
   -loop 1 -framerate 60 -i "$T/peer-still-b.png" \
   -f lavfi -i "gradients=size=${W}x${H}:rate=60:c0=0xff0000:c1=0x0000ff:nb_colors=2:speed=0.00001" \
   -filter_complex "\
[0:v]scale=${W}:${H},format=bgra,split=2[sa][ta];[1:v]scale=${W}:${H},format=bgra,split=2[sb][tb];\
[2:v]split=2[ga][gb];\
$(look sa ga ta 30 lookA);$(look sb gb tb 90 lookB);\
[lookA][lookB]blend=all_mode=normal:all_opacity=0.4,split=3[o1][o2][o3];\
[o1]null[out1];[o2]null[out2];[o3]scale=480:270:flags=lanczos[prev]" \
   -map "[out1]" -frames:v "$N" -f null - -map "[out2]" -frames:v "$N" -f null - -map "[prev]" -frames:v "$N" -f null -
  ;;
clip)
  FILE=$5
  ffmpeg -hide_banner -loglevel error -nostats \
   -stream_loop -1 -i "$FILE" \
   -loop 1 -framerate 60 -i "$T/peer-still.png" \
   -f lavfi -i "gradients=size=${W}x${H}:rate=60:c0=0xff0000:c1=0x0000ff:nb_colors=2:speed=0.00001" \
   -filter_complex "\
[0:v]scale=${W}:${H},format=bgra[v];[1:v]scale=${W}:${H},format=bgra[t];\
[2:v]format=bgra,colorchannelmixer=aa=0.5,split=2[g1][g2];\
[v]split=2[v1][v2];\
[v1][g1]overlay=format=auto[a1];[t]scale=$((W/3)):$((H/6)),gblur=sigma=6[tt];\
[a1][tt]overlay=x=$((W/3)):y=$((H*2/3)):format=auto[a2];\
color=c=0x20c020@0.7:size=$((W/2))x$((H/4)):rate=60,format=bgra,hue=h=30:s=0.5,split=2[c1][c2];\
[a2][c1]overlay=x=100:y=100:format=auto,format=bgra,split=2[out1][o3];\
[v2][g2]overlay=format=auto[b1];[b1][c2]overlay=x=100:y=100:format=auto,format=bgra[out2];\
[o3]scale=480:270:flags=lanczos[prev]" \
   -map "[out1]" -frames:v "$N" -f null - -map "[out2]" -frames:v "$N" -f null - -map "[prev]" -frames:v "$N" -f null -
  ;;
*) echo "unknown mode $MODE" >&2; exit 2 ;;
esac
