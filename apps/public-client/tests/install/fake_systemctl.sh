#!/bin/sh
# A stand-in for systemctl under a test system root (<root>/usr/bin/systemctl).
# Unit states live in <root>/fake-systemd/<unit> as "LOAD ACTIVE SUB PID";
# <unit>.on-start / <unit>.on-stop give the state a start / stop leaves;
# <unit>.unit-file gives the unit file's state ("enabled no"), which every
# `show` adds as UnitFileState and NeedDaemonReload ("disabled yes" without it);
# fail-<verb> makes that verb fail. Every call is appended to calls. `show`
# takes several units, one block each, apart by an empty line.
root="${0%/usr/bin/systemctl}"
dir="$root/fake-systemd"
echo "$*" >> "$dir/calls"
verb=; unit=; units=; skip=; props=
for a in "$@"; do
  if [ -n "$skip" ]; then skip=; props=$a; continue; fi
  case "$a" in
    -p) skip=1 ;;
    --*) ;;
    *) if [ -z "$verb" ]; then verb=$a; else unit=$a; units="$units $a"; fi ;;
  esac
done
if [ -e "$dir/fail-$verb" ]; then
  echo "Failed to $verb $unit: injected failure" >&2
  echo "second line" >&2
  exit 5
fi
state() {
  if [ -f "$dir/$unit" ]; then read -r line < "$dir/$unit"; echo "$line"
  elif [ -e "$root/etc/systemd/system/$unit" ] || [ -L "$root/etc/systemd/system/$unit" ]; then echo "loaded inactive dead 0"
  else echo "not-found inactive dead 0"; fi
}
case "$verb" in
  show)
    first=1
    for unit in $units; do
      [ -n "$first" ] || echo
      first=
      # <unit>.unit-file: "UNITFILESTATE NEEDDAEMONRELOAD"; without it the manager says nothing useful.
      f=disabled; r=yes
      [ -f "$dir/$unit.unit-file" ] && read -r f r < "$dir/$unit.unit-file"
      state > "$dir/.shown"; read -r l a s p < "$dir/.shown"; set -- "$l" "$a" "$s" "$p"
      printf 'LoadState=%s\nActiveState=%s\nSubState=%s\nMainPID=%s\nUnitFileState=%s\nNeedDaemonReload=%s\n' \
        "$1" "$2" "$3" "$4" "$f" "$r"
    done ;;
  start)
    if [ -f "$dir/$unit.on-start" ]; then read -r line < "$dir/$unit.on-start"; echo "$line" > "$dir/$unit"; else echo "loaded active running 4242" > "$dir/$unit"; fi ;;
  stop)
    # A stop leaves the unit's load state (a masked unit stays masked).
    if [ -f "$dir/$unit.on-stop" ]; then read -r line < "$dir/$unit.on-stop"; echo "$line" > "$dir/$unit"
    else state > "$dir/.shown"; read -r l a s p < "$dir/.shown"; echo "$l inactive dead 0" > "$dir/$unit"; fi ;;
  unmask)
    # A mask in place of the unit file goes; the unit is loaded again.
    [ "$(readlink "$root/etc/systemd/system/$unit")" = /dev/null ] && rm -f "$root/etc/systemd/system/$unit"
    [ -f "$dir/$unit" ] && sed -i 's/^masked /loaded /' "$dir/$unit" ;;
  disable) rm -f "$dir/$unit" ;;
  daemon-reload|enable|reset-failed) ;;
  *) echo "unknown verb $verb" >&2; exit 1 ;;
esac
exit 0
