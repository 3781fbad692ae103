#!/bin/bash
# Installs ferry into a scratch prefix and builds its Debian package: exactly
# the program and its manual page must land, the installed program must run,
# and the page must format without a single groff warning.
# Usage: bash tests/install.test.sh BUILD_DIR SOURCE_DIR
set -u

build=$(cd "${1:?build directory}" && pwd)
source_dir=$(cd "${2:?source directory}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

expected_files='bin/ferry
share/man/man1/ferry.1'

# --- cmake --install ---------------------------------------------------------
prefix=$scratch/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    echo "FAIL: cmake --install (is ferry built?)"
    exit 1
fi

installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" = "$expected_files" ]; then
    pass "install puts exactly bin/ferry and share/man/man1/ferry.1 in the prefix"
else
    fail "installed files differ from the expected two:"
    diff <(echo "$expected_files") <(echo "$installed")
fi

if [ -x "$prefix/bin/ferry" ]; then
    # The usage path needs no line, so it proves the installed file is the program.
    usage=$("$prefix/bin/ferry" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -eq 250 ] && [ "$usage" = 'ferry <r[o][g]|s[t][g] {<path-name>}>' ]; then
        pass "installed ferry runs (usage, status 250)"
    else
        fail "installed ferry without argument: status $status, standard error: $usage"
    fi
else
    fail "bin/ferry is not installed as an executable"
fi

if cmp -s "$source_dir/doc/ferry.1" "$prefix/share/man/man1/ferry.1"; then
    pass "installed page is doc/ferry.1"
else
    fail "installed page differs from doc/ferry.1"
fi

# --- the page formats cleanly --------------------------------------------------
page=$source_dir/doc/ferry.1
if command -v groff >/dev/null; then
    # Both the default device and the terminal one man(1) uses, since font and
    # character warnings depend on the device.
    for device in ps utf8; do
        if groff -ww -z -man -T"$device" "$page" >"$scratch/groff.err" 2>&1 \
            && [ ! -s "$scratch/groff.err" ]; then
            pass "groff -ww -z -man -T$device: no warnings"
        else
            fail "groff -ww -z -man -T$device reports:"
            cat "$scratch/groff.err"
        fi
    done
else
    echo "SKIP: groff is not installed (Debian package groff-base); page not checked"
fi

if command -v man >/dev/null && command -v groff >/dev/null; then
    if MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >"$scratch/man.out" 2>"$scratch/man.err" \
        && [ ! -s "$scratch/man.err" ] && grep -q 'EXIT STATUS' "$scratch/man.out"; then
        pass "man -l renders the page without warnings"
    else
        fail "man -l doc/ferry.1:"
        cat "$scratch/man.err"
    fi
else
    echo "SKIP: man is not installed (Debian package man-db); man -l not tried"
fi

# --- the Debian package --------------------------------------------------------
if [ ! -f "$build/CPackConfig.cmake" ]; then
    fail "no CPackConfig.cmake in the build directory"
elif ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" \
        >"$scratch/cpack.log" 2>&1; then
    fail "cpack -G DEB:"
    cat "$scratch/cpack.log"
else
    debs=("$scratch"/package/*.deb)
    if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "cpack made ${#debs[@]} packages instead of one: ${debs[*]}"
    elif ! command -v dpkg-deb >/dev/null; then
        pass "cpack built $(basename "${debs[0]}")"
        echo "SKIP: dpkg-deb is not installed (Debian package dpkg); package contents not checked"
    else
        deb=${debs[0]}
        contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -v '/$' \
            | sed 's|^\./usr/||' | LC_ALL=C sort)
        if [ "$contents" = "$expected_files" ]; then
            pass "package $(basename "$deb") holds exactly /usr/bin/ferry and its page"
        else
            fail "package contents differ from the expected two:"
            dpkg-deb -c "$deb"
        fi
        for field in Package Version Architecture Maintainer Description; do
            value=$(dpkg-deb -f "$deb" "$field")
            [ -n "$value" ] || fail "package field $field is empty"
        done
        [ "$(dpkg-deb -f "$deb" Package)" = ferry ] || fail "package is not named ferry"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all install checks passed"
