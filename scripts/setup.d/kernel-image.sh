#!/usr/bin/env bash
# Unpacks the kernel image that the qemu guest of the kernel test tier boots:
# Debian's linux-image package of the same release as the installed
# linux-headers-amd64. The package is only downloaded and unpacked (not
# installed: its boot-loader and initramfs hooks are not wanted on a build
# machine). Idempotent.
set -euo pipefail

cache=${FW_KERNEL_CACHE:-/var/cache/routerfw/kernel}
hdr=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null || true)
# "linux-headers-6.1.0-58-amd64 (= 6.1.194-1)" -> 6.1.0-58-amd64
release=$(printf '%s\n' "$hdr" | sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p' | head -1)
if [ -z "$release" ]; then
  echo "setup.d/kernel-image: linux-headers-amd64 is not installed" >&2
  exit 1
fi
image="$cache/$release/vmlinuz"
[ -s "$image" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0777 "$work"   # apt's download user writes here
(cd "$work" && apt-get download -qq "linux-image-$release" >/dev/null 2>&1) || {
  apt-get update -qq
  (cd "$work" && apt-get download -qq "linux-image-$release")
}
deb=$(ls "$work"/linux-image-"$release"_*.deb)
mkdir -p "$work/x"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" "./boot/vmlinuz-$release"
mkdir -p "$cache/$release"
install -m 0644 "$work/x/boot/vmlinuz-$release" "$image.tmp"
mv "$image.tmp" "$image"
echo "setup: guest kernel $release unpacked into $cache/$release"
