#!/usr/bin/env bash
# Installs the Debian packages of build/packages/ (tools/build-packages.sh)
# with apt into a minimal Debian of its own and checks that the installed
# system alone serves a workstation user:
#   - the README's example builds with pkg-config from /usr and passes under
#     `dravctl-standin run` as an ordinary user, and so does the tool;
#   - tshark decodes the model's capture with the installed dissector, no -X;
#   - the man pages of dravctl and dravctl-standin open;
#   - a project of one's own with find_package(dravctl 1 REQUIRED COMPONENTS
#     standin) passes the golden-traffic test of standin/README.md, copied
#     into it as printed;
#   - nothing lands under /usr/local, and purge leaves no file of theirs;
#   - each package installed alone, with what its Depends bring, serves what
#     it is for.
# The README's blocks that install the packages and run the example are run
# here as printed.
#
# The minimal Debian (debootstrap, with what the check builds with) is made
# once per machine and kept in $DRAVCTL_CHECK_ROOT_CACHE
# (/var/cache/dravctl-package-check); each check runs in an overlay above it
# that is thrown away, so the cached root never changes. Runs as root; the
# machine's own system is not touched: /proc and /dev are mounted into the
# check's root and unmounted whatever happens.
#
#   tools/check-packages.sh [PACKAGE_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
debs_dir=$(realpath "${1:-build/packages}")
cache=${DRAVCTL_CHECK_ROOT_CACHE:-/var/cache/dravctl-package-check}
mirror=${DRAVCTL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
# What the check itself uses inside the root, beside the packages.
base_packages=gcc,libc6-dev,pkgconf,cmake,make,tshark,man-db,ca-certificates

[ "$(id -u)" -eq 0 ] || { echo "check-packages: needs root (debootstrap, chroot)" >&2; exit 1; }
shopt -s nullglob
debs=("$debs_dir"/*.deb)
[ "${#debs[@]}" -gt 0 ] || { echo "check-packages: no .deb in $debs_dir" >&2; exit 1; }

# A root per list of packages, so that a change of the list makes a new one.
base=$cache/$suite-$(printf '%s' "$base_packages" | md5sum | cut -c1-8)
if [ ! -e "$base/.complete" ]; then
  echo "check-packages: making the minimal Debian in $base (once per machine)"
  rm -rf "$base.partial"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$base_packages" "$suite" "$base.partial" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -n 30 "$cache/debootstrap.log"
    echo "check-packages: debootstrap failed; see $cache/debootstrap.log" >&2
    rm -rf "$base.partial"
    exit 1
  }
  rm -rf "$base"
  mv "$base.partial" "$base"
  touch "$base/.complete"
fi

run_dir=$(mktemp -d "$cache/run.XXXXXX")
root=$run_dir/root
mounted=()
cleanup() {
  local status=$? i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  # Never remove through a mount that is still there (the machine's /dev).
  if grep -qF " $run_dir/" /proc/mounts; then
    echo "check-packages: $run_dir is still mounted; left in place" >&2
    status=1
  else
    rm -rf --one-file-system "$run_dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$root" "$run_dir/upper" "$run_dir/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run_dir/upper,workdir=$run_dir/work" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
mount --bind /dev "$root/dev"
mounted+=("$root/dev")
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# What the root holds before the packages, to tell what they leave behind.
listing() {
  (cd "$root" && find usr etc opt var/lib -xdev \( -path var/lib/apt -o -path var/lib/dpkg \
    -o -path var/cache \) -prune -o -print 2>/dev/null | sort)
}
listing >"$run_dir/before"

mkdir -p "$root/tmp/source"
cp README.md "$root/tmp/source/"
mkdir -p "$root/tmp/source/standin" "$root/tmp/source/examples"
cp standin/README.md "$root/tmp/source/standin/"
cp examples/attach_bridge.c "$root/tmp/source/examples/"
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done

# The README's blocks for a workstation, as printed: the one that installs
# the packages (run as root from a tree that holds build/packages/, as the
# README's own command leaves it) and the ones that use them after it (run
# as the ordinary user, beside the README's app.c). The one that builds the
# packages was run already: these are its packages.
mkdir -p "$root/tmp/source/build/packages" "$root/tmp/source/blocks"
cp "${debs[@]}" "$root/tmp/source/build/packages/"
python3 - README.md "$root/tmp/source/blocks" <<'PYTHON'
import re, sys
text = open(sys.argv[1]).read()
section = text.split("\n## On a workstation: the packages\n", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"^```(sh|c file=app.c)\n(.*?)^```$", section, re.M | re.S)
install = [b for f, b in blocks if f == "sh" and "apt-get install" in b]
after = [b for f, b in blocks if f == "sh" and "apt-get install" not in b
         and "tools/build-packages.sh" not in b and section.find(b) > section.find(install[0])]
app = [b for f, b in blocks if f == "c file=app.c"]
if len(install) != 1 or not after or len(app) != 1:
    sys.exit("README.md: the packages' section lacks its install, example or app.c block")
open(f"{sys.argv[2]}/install.sh", "w").write(install[0])
open(f"{sys.argv[2]}/example.sh", "w").write("".join(after))
open(f"{sys.argv[2]}/app.c", "w").write(app[0])
PYTHON
echo "check-packages: the README's install block: $(cat "$root/tmp/source/blocks/install.sh")"
# Most of what the packages depend on is in the cached root already, so the
# install is first tried without the network; only when it lacks something
# are the package lists fetched.
readme_install() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive bash -e -o pipefail -c 'cd /tmp/source && . blocks/install.sh' \
    >>"$run_dir/apt.log" 2>&1
}
readme_install || {
  in_root apt-get update -qq >>"$run_dir/apt.log" 2>&1 && readme_install
} || { cat "$run_dir/apt.log"; exit 1; }
failures=0
check() {
  local what=$1
  shift
  if "$@" >"$run_dir/out" 2>&1; then
    echo "ok: $what"
    [ -z "${DRAVCTL_CHECK_VERBOSE:-}" ] || sed "s/^/  /" "$run_dir/out"
  else
    echo "FAILED: $what"
    sed 's/^/  /' "$run_dir/out"
    failures=$((failures + 1))
  fi
}

# An ordinary user, with nothing set up for the model.
in_root useradd --create-home user
as_user() {
  chroot --userspec=user:user "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/user \
    LANG=C.UTF-8 bash -euo pipefail -c "$1"
}
cp "$source_dir/tools/check-packages-user.sh" "$root/tmp/source/"
chmod -R a+rX "$root/tmp/source"
for step in example tool capture man project; do
  check "$step" as_user "bash /tmp/source/check-packages-user.sh $step"
done

# What changed in the root is what the overlay's upper folder holds.
nothing_in_usr_local() {
  local found
  found=$(cd "$run_dir/upper" && find usr/local -mindepth 1 2>/dev/null || true)
  [ -z "$found" ] || { echo "$found"; return 1; }
}
check "nothing under /usr/local" nothing_in_usr_local

in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" \
  >>"$run_dir/apt.log" 2>&1 || { cat "$run_dir/apt.log"; exit 1; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq \
  >>"$run_dir/apt.log" 2>&1 || { cat "$run_dir/apt.log"; exit 1; }
listing >"$run_dir/after"
left() {
  # What is there after the purge and was not before, but for the user's
  # home, which the check made.
  comm -13 "$run_dir/before" "$run_dir/after" | grep -v -e '^etc/\(passwd\|group\|shadow\|gshadow\|subuid\|subgid\)-\?$' \
    -e '^var/lib/\(systemd\|ucf\)' -e '^var/log' -e '^var/mail' | grep . && return 1
  for deb in "${debs[@]}"; do
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v -e '/$' -e '^$' |
      while read -r file; do
        [ ! -e "$root/$file" ] || { echo "$file"; exit 1; }
      done
  done
}
check "purge leaves no file of theirs" left

# Each package alone, from a local archive of them all: what apt brings for
# its Depends must be all that it needs (a package installed with the
# others hides a Depends that it lacks).
mkdir -p "$root/tmp/archive"
cp "${debs[@]}" "$root/tmp/archive/"
(cd "$root/tmp/archive" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
echo "deb [trusted=yes] file:/tmp/archive ./" >"$root/etc/apt/sources.list.d/dravctl-check.list"
in_root apt-get update -qq -o Dir::Etc::sourcelist=sources.list.d/dravctl-check.list \
  -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 >>"$run_dir/apt.log" 2>&1 ||
  { cat "$run_dir/apt.log"; exit 1; }
alone() {
  local package=$1
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$package" >>"$run_dir/apt.log" 2>&1 || { tail -n 20 "$run_dir/apt.log"; return 1; }
  local status=0
  as_user "bash /tmp/source/check-packages-user.sh alone $package" || status=$?
  # Every package of theirs goes, the ones that came for its Depends too,
  # so that the next one starts from none of them.
  local installed=() other
  for other in "${packages[@]}"; do
    in_root dpkg-query -W -f='${Status}\n' "$other" 2>/dev/null | grep -q ' installed$' &&
      installed+=("$other")
  done
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --autoremove "${installed[@]}" \
    >>"$run_dir/apt.log" 2>&1 || status=1
  return "$status"
}
for package in "${packages[@]}"; do
  check "$package alone, with what its Depends bring" alone "$package"
done

[ "$failures" -eq 0 ] || { echo "check-packages: $failures failed"; exit 1; }
echo "check-packages: the installed packages serve every check"
