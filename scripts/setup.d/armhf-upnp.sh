#!/usr/bin/env bash
# Unpacks Debian's libupnp-dev for armhf into /opt/routerfw/armhf-sysroot,
# since it cannot be installed beside the native libupnp-dev. The cross
# toolchain file adds that sysroot's include and library folders.
set -euo pipefail
root=/opt/routerfw/armhf-sysroot
ver=$(dpkg-query -W -f='${Version}' libupnp13:armhf 2>/dev/null || true)
[ -n "$ver" ] || exit 0
stamp="$root/.libupnp-dev-$ver"
[ -e "$stamp" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
(cd "$tmp" && apt-get download -qq "libupnp-dev:armhf=$ver" >/dev/null 2>&1)
rm -rf "$root"
mkdir -p "$root"
dpkg-deb -x "$tmp"/libupnp-dev_*_armhf.deb "$root"
# Headers from the sysroot, libraries from the installed runtime packages.
libdir=/usr/lib/arm-linux-gnueabihf
for link in "$root$libdir"/*.so; do
  ln -sf "$libdir/$(readlink "$link")" "$link"
done
sed -i -e "s|^prefix=.*|prefix=$root/usr|" -e "s|^libdir=.*|libdir=$root$libdir|" \
  "$root$libdir/pkgconfig/"*.pc
touch "$stamp"
