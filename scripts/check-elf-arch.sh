#!/usr/bin/env bash
# Checks that every ELF file of a staged tree is built for the expected
# machine: check-elf-arch.sh ROOT PATTERN (a regular expression that `file`
# must print for each, e.g. 'ELF 32-bit LSB .* ARM, EABI5'). A third
# pattern, when given, is the one for kernel modules (*.ko), whose kernel may
# have another machine than the user space (the router's: 64-bit ARM).
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
             echo "usage: $0 ROOT PATTERN [MODULE-PATTERN]"; exit 0 ;;
esac
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 ROOT PATTERN [MODULE-PATTERN] (e.g. out/rootfs-armhf 'ELF 32-bit LSB .* ARM, EABI5')" >&2
  exit 2
fi
root=$1 pattern=$2 kpattern=${3:-$2}
[ -d "$root" ] || { echo "check-elf-arch.sh: no staged tree at $root" >&2; exit 1; }
count=0 bad=0
while IFS= read -r -d '' f; do
  desc=$(file -b "$f")
  case "$desc" in ELF*) ;; *) continue ;; esac
  count=$((count + 1))
  want=$pattern
  case "$f" in *.ko) want=$kpattern ;; esac
  if ! grep -Eq "$want" <<<"$desc"; then
    echo "wrong machine: ${f#$root/}: $desc"; bad=$((bad + 1))
  fi
done < <(find "$root" -type f -print0)
echo "$count ELF files checked, $bad wrong"
[ "$count" -gt 0 ] && [ "$bad" -eq 0 ]
