#!/usr/bin/env bash
# The router's 64-bit ARM kernel, for the arm64 guest tier: Debian's arm64
# headers (the Kbuild tree the modules are cross-built against), kernel image
# and a static busybox, all of the same release as the installed
# linux-headers-amd64. The packages are only downloaded and unpacked into
# $cache/<release>/ (installing them would pull in a native arm64 compiler).
# Kbuild's host programs (fixdep, modpost, ...) come from the host's own
# linux-kbuild package of the same version, so the headers' scripts link
# points there. Idempotent.
set -euo pipefail

cache=${FW_KERNEL_ARM64_CACHE:-/var/cache/routerfw/kernel-arm64}
hdr=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null || true)
# "linux-headers-6.1.0-58-amd64 (= 6.1.194-1)" -> 6.1.0-58, 6.1.194-1
abi=$(printf '%s\n' "$hdr" | sed -n 's/^linux-headers-\([^ ,]*\)-amd64.*/\1/p' | head -1)
ver=$(printf '%s\n' "$hdr" | sed -n 's/^linux-headers-[^ ,]* (= \([^)]*\)).*/\1/p' | head -1)
if [ -z "$abi" ] || [ -z "$ver" ]; then
  echo "setup.d/kernel-arm64: linux-headers-amd64 is not installed" >&2
  exit 1
fi
release=$abi-arm64
dest="$cache/$release"
stamp="$dest/.complete-$ver"
[ -e "$stamp" ] && exit 0

kbuild_pkg=linux-kbuild-${abi%%.0-*}    # 6.1.0-58 -> linux-kbuild-6.1
kbuild_ver=$(dpkg-query -W -f='${Version}' "$kbuild_pkg" 2>/dev/null || true)
if [ "$kbuild_ver" != "$ver" ]; then
  echo "setup.d/kernel-arm64: $kbuild_pkg $ver is needed (have '${kbuild_ver}')" >&2
  exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt's download user writes here; nobody else may.
if id -u _apt >/dev/null 2>&1; then chown _apt "$work"; fi
chmod 0700 "$work"
pkgs=("linux-headers-$release:arm64=$ver" "linux-image-$release:arm64=$ver"
      "busybox-static:arm64")
(cd "$work" && apt-get download -qq "${pkgs[@]}" >/dev/null 2>&1) || {
  apt-get update -qq
  (cd "$work" && apt-get download -qq "${pkgs[@]}")
}

rm -rf "$dest"
mkdir -p "$dest/root"
for deb in "$work"/linux-headers-*.deb "$work"/busybox-static_*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
done
dpkg-deb --fsys-tarfile "$work"/linux-image-*.deb | tar -x -C "$work" "./boot/vmlinuz-$release"
install -m 0644 "$work/boot/vmlinuz-$release" "$dest/vmlinuz"

# The Kbuild tree: its Makefile includes the common headers already
# installed for amd64 (same version, architecture-independent); its host
# programs are the host's.
headers="$dest/root/usr/src/linux-headers-$release"
ln -sfn "/usr/lib/$kbuild_pkg/scripts" "$headers/scripts"
[ -L "$headers/tools" ] && ln -sfn "/usr/lib/$kbuild_pkg/tools" "$headers/tools"
grep -q "^include /usr/src/linux-headers-$abi-common/Makefile" "$headers/Makefile" || {
  echo "setup.d/kernel-arm64: unexpected $headers/Makefile" >&2
  exit 1
}
ln -sfn "root/usr/src/linux-headers-$release" "$dest/headers"
ln -sfn root/bin/busybox "$dest/busybox"
touch "$stamp"
echo "setup: arm64 guest kernel, headers and busybox $release unpacked into $dest"
