# Sourced by the scripts that build from Debian's source packages.
#
#   debian_source WORK PACKAGE VERSION
#
# downloads the source package PACKAGE of VERSION into WORK through apt-get,
# from the deb-src counterparts of the system's own Debian sources, with
# apt's lists and cache kept under WORK/apt: the system's apt configuration
# is not changed. The .dsc lands in WORK.
debian_source() {
  local work=$1 package=$2 version=$3 file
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
  local apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
    -o APT::Sandbox::User="$(id -un)")
  "${apt[@]}" update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; return 1; }
  (cd "$work" && "${apt[@]}" source --download-only "$package=$version") \
    >"$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log"; return 1; }
}
