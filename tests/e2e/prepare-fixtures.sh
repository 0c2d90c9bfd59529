#!/bin/sh
# Prepares what the end-to-end tests need that a Windows program cannot make
# for itself: drive R: of the Wine prefix, whose root is a writable directory,
# and a temporary directory whose updater-log.txt is /dev/full (it opens, and
# every write fails with "disk full").
set -eu
fixtures="$1"
prefix="${WINEPREFIX:-$HOME/.wine-handover}"
mkdir -p "$fixtures/drive-root" "$fixtures/full-temp" "$prefix/dosdevices"
ln -sfn "$fixtures/drive-root" "$prefix/dosdevices/r:"
ln -sfn /dev/full "$fixtures/full-temp/updater-log.txt"
