#!/usr/bin/env bash
# The steps of tools/check-packages.sh that an ordinary user takes in the
# root where the packages are installed, from the home folder, with nothing
# but the installed system: one step a call.
#
#   check-packages-user.sh example|tool|capture|man|project|alone PACKAGE
set -euo pipefail
source=/tmp/source
cd "$HOME"

# The first block of a guide whose fence line is FENCE and whose text
# begins with FIRST (any, when not given).
block() {
  local guide=$1 fence=$2 first=${3:-}
  awk -v fence="$fence" -v first="$first" '
    $0 == fence { inside = 1; text = ""; next }
    inside && $0 == "```" {
      inside = 0
      if (first == "" || index(text, first) == 1) { printf "%s", text; exit }
      next
    }
    inside { text = text $0 "\n" }' "$guide"
}

case $1 in
  example)
    # The README's example as printed: app.c built with pkg-config from /usr
    # and run under the model's `run` command.
    [ "$(pkg-config --variable=prefix dravctl)" = /usr ] ||
      { echo "dravctl.pc: prefix $(pkg-config --variable=prefix dravctl)"; exit 1; }
    mkdir -p example && cd example
    cp "$source/blocks/app.c" .
    cat "$source/blocks/example.sh"
    bash -e -o pipefail "$source/blocks/example.sh"
    ;;
  tool)
    dravctl -V
    dravctl-standin run -- dravctl bridge attach br0
    # The program's status is run's.
    status=0
    dravctl-standin run -- dravctl bridge detach br-none || status=$?
    [ "$status" -eq 2 ] || { echo "run gave $status for a refused detach, not 2"; exit 1; }
    ;;
  capture)
    # The model's capture, decoded by the installed dissector with no -X.
    mkdir -p capture && cd capture
    block "$source/README.md" '```c file=app.c' >app.c
    cc app.c $(pkg-config --cflags --libs dravctl) -o app
    dravctl-standin run --pcap model.pcap -- ./app
    tshark -r model.pcap >decoded.txt
    cat decoded.txt
    grep -q 'ATTACH' decoded.txt || { echo "tshark did not decode the capture"; exit 1; }
    tshark -G protocols | grep -qP '\tdravctl$' || { echo "tshark has no dravctl"; exit 1; }
    ;;
  man)
    for page in dravctl dravctl-standin; do
      man -P cat "$page" >"$page.txt" 2>/dev/null
      grep -q "^NAME" "$page.txt" || { echo "man $page does not open"; exit 1; }
    done
    grep -q "FAULT RULES" dravctl-standin.txt || { echo "man dravctl-standin: no fault rules"; exit 1; }
    ;;
  project)
    # A project of one's own, built against the packages with the CMake
    # package's component, and the golden-traffic test of standin/README.md
    # copied into it as printed.
    mkdir -p project && cd project
    cp "$source/examples/attach_bridge.c" .
    {
      echo 'cmake_minimum_required(VERSION 3.20)'
      echo 'project(own_project LANGUAGES C)'
      echo 'enable_testing()'
      echo 'find_package(dravctl 1 REQUIRED COMPONENTS standin)'
      echo 'add_executable(attach_bridge attach_bridge.c)'
      echo 'target_link_libraries(attach_bridge PRIVATE dravctl::dravctl)'
      block "$source/standin/README.md" '```cmake' '# golden.pcap'
    } >CMakeLists.txt
    grep -q 'dravctl::standin' CMakeLists.txt || { echo "no golden-traffic block"; exit 1; }
    cmake -S . -B build >/dev/null
    cmake --build build >/dev/null
    # The recording, as the guide makes it (on the device: the capture preload).
    dravctl-standin run --pcap golden.pcap -- build/attach_bridge br0 1
    # The test sets the redirect itself, as a CI job would run it: an
    # ordinary user there says so to the redirect.
    (cd build && DRAVCTL_STANDIN_UNPRIVILEGED=1 ctest --output-on-failure)
    ;;
  alone)
    # What one package serves with nothing but what its Depends bring.
    mkdir -p "alone-$2" && cd "alone-$2"
    case $2 in
      libdravctl1) /sbin/ldconfig -p | grep -q 'libdravctl\.so\.1 ' ;;
      libdravctl-dev)
        cp "$source/blocks/app.c" .
        cc app.c $(pkg-config --cflags --libs dravctl) -o app
        # The header of numbers stands alone, beside <linux/if.h>, which
        # dravctl.h cannot be.
        printf '#include <linux/if.h>\n#include <dravctl_numbers.h>\nint p = DRAVCTL_NETLINK_PROTOCOL;\n' \
          >numbers.c
        cc -Wall -Werror -c numbers.c $(pkg-config --cflags dravctl) -o numbers.o
        # Linked against the shared library, as pkg-config means it: a
        # dangling libdravctl.so would leave the linker the static archive.
        readelf -d app | grep -q 'NEEDED.*\[libdravctl\.so\.1\]' ||
          { echo "app does not need libdravctl.so.1:"; readelf -d app | grep NEEDED; exit 1; }
        # No model here: the program must load and fail as the README says.
        status=0
        ./app 2>/dev/null || status=$?
        [ "$status" -eq 1 ] || { echo "app exited $status, not 1, with no model"; exit 1; }
        ;;
      dravctl) dravctl -V ;;
      dravctl-standin)
        dravctl-standin run -- sh -c '[ -n "$DRAVCTL_STANDIN" ]'
        man -P cat dravctl-standin | grep -q '^NAME'
        ;;
      dravctl-wireshark) tshark -G protocols | grep -qP '\tdravctl$' ;;
      *) echo "no check for the package $2"; exit 1 ;;
    esac
    ;;
  *)
    echo "usage: check-packages-user.sh example|tool|capture|man|project|alone PACKAGE" >&2
    exit 2
    ;;
esac
