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
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d"

# deb-src entries for every Debian source that the system installs from.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$work/apt/sources.list"
else
  : >"$work/apt/sources.list"
fi
for file in /etc/apt/sources.list.d/*.sources; do
  [ -e "$file" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$file" >"$work/apt/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list.d/*.list; do
  [ -e "$file" ] || continue
  sed -n 's/^deb \(.*\)/deb-src \1/p' "$file" >"$work/apt/sources.list.d/$(basename "$file")"
done
apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o APT::Sandbox::User="$(id -un)")
"${apt[@]}" update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; exit 1; }
(cd "$work" && "${apt[@]}" source --download-only "$source_package=$version") \
  >"$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log"; exit 1; }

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
