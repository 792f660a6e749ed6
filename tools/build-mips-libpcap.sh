#!/usr/bin/env bash
# Builds a static libpcap for 32-bit big-endian MIPS into DIR (include/ and
# lib/libpcap.a), for the stand-in's captures under qemu-mips. Debian has no
# big-endian MIPS architecture, so there is no libpcap package to install for
# it: the library is cross-built from Debian's own source package, of the same
# version as the host's libpcap-dev. A finished build is kept and reused.
#
#   tools/build-mips-libpcap.sh DIR
#
# The source package comes through apt-get, from the deb-src counterparts of
# the system's own Debian sources, with apt's lists and cache kept under DIR:
# the system's apt configuration is not changed.
set -euo pipefail

out=${1:?usage: build-mips-libpcap.sh DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

source_package=$(dpkg-query -W -f='${source:Package}' libpcap-dev)
version=$(dpkg-query -W -f='${source:Version}' libpcap-dev)
stamp="$out/built-$source_package-$version"
[ -e "$stamp" ] && exit 0

echo "building $source_package $version for mips-linux-gnu in $out"
work="$out/work"
rm -rf "$work" "$out/include" "$out/lib"
mkdir -p "$work"
# shellcheck source=tools/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
debian_source "$work" "$source_package" "$version"

# Upstream's sources as the package ships them. Debian's patches concern its
# shared-library packaging and other systems; a static build needs none.
(cd "$work" && dpkg-source --skip-patches -x "${source_package}_${version#*:}.dsc" src) \
  >"$work/extract.log" 2>&1 || { cat "$work/extract.log"; exit 1; }

mkdir -p "$work/build"
(
  cd "$work/build"
  ../src/configure --host=mips-linux-gnu --prefix="$out" --disable-shared \
    --with-pcap=linux --without-libnl --without-dpdk --disable-usb --disable-netmap \
    --disable-bluetooth --disable-dbus --disable-rdma --disable-remote
  make -j8
  make install
) >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
[ -f "$out/lib/libpcap.a" ] && [ -f "$out/include/pcap/pcap.h" ]
rm -rf "$work"
touch "$stamp"
