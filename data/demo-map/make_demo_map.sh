#!/usr/bin/env bash
# Draws the demo map (a grid and a few labelled features, no real map data)
# with ImageMagick, and writes its world and projection files: 640 x 640
# pixels of 2 m in UTM zone 33N, centred on the emulator's survey area so
# that the window's first view shows the whole survey.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
# Grid lines every 100 m: the image's left edge is at 656129 E, its top at 5335605 N.
grid=() labels=()
for i in $(seq 0 12); do
  x=$((71 / 2 + i * 50)) y=$((5 / 2 + i * 50))
  grid+=(-draw "line $x,0 $x,639" -draw "line 0,$y 639,$y")
  if [ $((i % 2)) -eq 0 ] && [ $i -lt 12 ]; then
    labels+=(-draw "text $((x + 3)),634 '$((6562 + i))00 E'" -draw "text 3,$((y + 12)) '$((53356 - i))00 N'")
  fi
done
# The river as separate segments (a polyline would be closed when stroked).
river=() prev=""
for p in 0,340 70,325 130,328 190,350 250,372 320,376 380,362 450,340 510,320 580,316 639,330; do
  [ -n "$prev" ] && river+=(-draw "line $prev $p")
  prev=$p
done
convert -size 640x640 xc:'#efeadb' -font "$font" \
  -fill '#cfe3b4' -stroke none -draw "polygon 30,40 230,30 250,170 160,215 40,190" \
  -fill '#c9d8e8' -draw "ellipse 500,500 80,48 0,360" \
  -fill '#e0d4c0' -draw "rectangle 410,60 600,190" \
  -stroke '#5b8fc9' -strokewidth 8 -fill none \
  "${river[@]}" \
  -stroke '#8a8a8a' -strokewidth 6 -draw "line 60,639 590,20" \
  -stroke '#b8b0a0' -strokewidth 1 "${grid[@]}" \
  -stroke none -fill '#3a3a3a' -pointsize 16 \
  -draw "text 80,120 'Forest'" -draw "text 460,110 'Village'" -draw "text 478,505 'Pond'" \
  -draw "text 140,322 'River'" -draw "text 545,60 'Road'" \
  -fill '#6a6a6a' -pointsize 10 "${labels[@]}" \
  -fill '#3a3a3a' -pointsize 12 -draw "text 300,14 'Velox Monitor demo map - UTM 33N, 2 m per pixel'" \
  -colors 32 PNG8:demo_map.png
# Pixel size, two rotation terms, negative pixel height, centre of the upper
# left pixel (easting, northing).
printf '2.0\n0.0\n0.0\n-2.0\n656130.0\n5335604.0\n' >demo_map.pgw
printf '+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs\n' >demo_map.ppr
