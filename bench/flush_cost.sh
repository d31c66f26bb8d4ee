#!/usr/bin/env bash
# Times whole runs of the command in a folder, to see what the flushes to
# the disk cost there (a folder on a disk, and one on tmpfs, say): the
# median, least and most wall time of RUNS runs, each into a folder emptied
# of the outputs before it.
#
#   bench/flush_cost.sh DISKPEEL IMAGE FOLDER [RUNS]
set -euo pipefail
program=$(realpath "$1")
image=$(realpath "$2")
folder=$3
runs=${4:-61}
mkdir -p "$folder"
cd "$folder"
times=()
for _ in $(seq "$runs"); do
  rm -f DRIVER.BIN MDAT*
  start=$(date +%s%N)
  "$program" "$image" >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
rm -f DRIVER.BIN MDAT*
printf '%s\n' "${times[@]}" | sort -n | awk '
  { t[NR] = $1 }
  END { printf "%s: median %.1f ms (least %.1f, most %.1f) of %d runs\n", ENVIRON["PWD"],
               t[int((NR + 1) / 2)] / 1000, t[1] / 1000, t[NR] / 1000, NR }'
