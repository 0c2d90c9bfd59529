# Shared set-up for the project's scripts: sourced, not run.
# Installs what is missing, prepares the Wine prefix and keeps one wineserver
# alive for the run (stopping, at exit, only the one it started).

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# osslsigncode signs from Linux; openssl, python3 (a loopback time-stamp
# server), SoftHSM, the PKCS#11 engine and pkcs11-tool serve its test.
# clang-14 builds the fuzz targets; libFuzzer and the sanitizers' runtimes
# come with libclang-rt-14-dev, which clang-14 does not pull in. zstd's
# command line makes the patch that the budget holds a release's delta to.
handover_packages="cmake ninja-build g++ g++-mingw-w64-x86-64 wine wine64 googletest tzdata git \
osslsigncode openssl python3 softhsm2 libengine-pkcs11-openssl opensc clang-14 libclang-rt-14-dev zstd"

# Node and npm for the launcher's package (npm/): Debian's, only where the
# machine has no node or no npm of its own.
node_packages() {
    command -v node >/dev/null 2>&1 || echo nodejs
    command -v npm >/dev/null 2>&1 || echo npm
}

# install_packages [--node]: what is missing of the build's packages and,
# with --node, of Node and npm.
install_packages() {
    local missing=""
    local package
    for package in $handover_packages; do
        dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
    done
    if [ "${1:-}" = "--node" ]; then
        for package in $(node_packages); do
            missing="$missing $package"
        done
    fi
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    # shellcheck disable=SC2086
    $sudo apt-get install -y -q $missing
}

prepare_wine() {
    export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-handover}"
    export WINEDEBUG="${WINEDEBUG:--all}"
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Creating the Wine prefix $WINEPREFIX"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
    fi
}

started_wineserver=0
stop_wineserver() {
    if [ "$started_wineserver" -eq 1 ]; then
        wineserver -k >/dev/null 2>&1 || true
    fi
}

# With one wineserver kept alive, each Windows program starts in about half a
# second instead of booting the server anew. "wineserver -p" exits with status
# 2 when one is already running for the prefix: that one is left alone.
start_wineserver() {
    if wineserver -p </dev/null >/dev/null 2>&1; then
        started_wineserver=1
        trap stop_wineserver EXIT
    fi
    # Wine's background services start with the first program and inherit its
    # output; started here, they hold no caller's pipe open.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}
