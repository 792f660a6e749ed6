# Shared by tools/check-abi.sh and tools/update-abi.sh: how an ABI description
# of the library is written. Types come from the DWARF of the build (the
# library is always compiled with -g); only the public header's types are
# kept as the library's own, and every public type is loaded, reachable from
# an exported function or not.
abi_dump() {
  local library=$1 out=$2
  abidw --headers-dir include --drop-private-types --load-all-types --no-corpus-path \
    --no-comp-dir-path --short-locs --type-id-style hash --out-file "$out" "$library"
}
