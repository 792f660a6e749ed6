# Shared by tools/check-abi.sh and tools/update-abi.sh: how an ABI description
# of the library is written. Types come from the DWARF of the build (the
# library is always compiled with -g); only the public header's types are
# kept as the library's own, and every public type is loaded, reachable from
# an exported function or not. A baseline carries no source lines, so that a
# line moved in the header or a source file changes no baseline; a dump made
# to be compared with one (a third argument "with-lines") keeps them, so that
# abidiff's report says where a type it lists is declared. The C library's
# functions that the library calls are left out: they are no part of its
# ABI, and abidw lists them in an order that a new function elsewhere
# reshuffles.
abi_dump() {
  local library=$1 out=$2 lines=--no-show-locs
  [ "${3:-}" != with-lines ] || lines=
  abidw --headers-dir include --drop-private-types --load-all-types --drop-undefined-syms \
    --no-corpus-path --no-comp-dir-path --short-locs $lines --type-id-style hash \
    --out-file "$out" "$library"
}
