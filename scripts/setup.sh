#!/usr/bin/env bash
# Installs every Debian package the project needs: the union of deps/*.txt.
# Idempotent: when everything is installed already it does nothing. Needs
# root when something is missing (apt-get).
#
#   scripts/setup.sh          install what is missing, then the steps of
#                             scripts/setup.d/
#   scripts/setup.sh --help   this text
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
for a in "$@"; do
  case "$a" in
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup.sh: unknown argument $a (it takes none; see --help)" >&2; exit 2 ;;
  esac
done

mapfile -t pkgs < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

if printf '%s\n' "${pkgs[@]}" | grep -q ':armhf$'; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
fi

# One dpkg-query for every package: "name:arch status" of each one known.
# A name without an architecture is installed when its native or
# architecture-independent package is; only "ii" (installed, configured)
# counts, so a half-installed or unpacked package is installed again.
native=$(dpkg --print-architecture)
declare -A installed=()
while read -r name st; do
  [[ "$st" == ii* ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  if [[ "$p" == *:* ]]; then
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  else
    [ -n "${installed[$p:$native]:-}" ] || [ -n "${installed[$p:all]:-}" ] || missing+=("$p")
  fi
done
# Extra steps that a package list cannot express (scripts/setup.d/*.sh),
# each idempotent; run after the packages are in place.
run_hooks() {
  local h
  for h in "$here"/scripts/setup.d/*.sh; do
    [ -e "$h" ] || continue
    bash "$h" || { echo "setup: $(basename "$h") failed" >&2; exit 1; }
  done
  return 0
}
[ ${#missing[@]} -eq 0 ] && { run_hooks; exit 0; }

echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Services some packages start on install are not wanted on a build machine;
# tests start their own instances inside namespaces.
for svc in mosquitto avahi-daemon minidlna; do
  if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
run_hooks
exit 0
