#!/bin/sh
# Prepares what the end-to-end tests need that a Windows program cannot make
# for itself: drive R: of the Wine prefix, whose root is a writable directory;
# a temporary directory whose updater-log.txt is /dev/full (it opens, and
# every write fails with "disk full"); symbolic links, one to a file next to it,
# one to nothing and one to a folder next to it; drive Q:, whose root is a throwaway tree that the
# refusal tests aim at (its files are made anew here, and a test checks that
# they are still there); and, where the machine allows mounting, a volume of
# 1 MiB (small-volume, with small-volume.mounted beside it once it is there).
set -eu
fixtures="$1"
prefix="${WINEPREFIX:-$HOME/.wine-handover}"
rm -rf "$fixtures/volume-root"
mkdir -p "$fixtures/volume-root/sub" "$fixtures/drive-root" "$fixtures/full-temp" "$fixtures/links" "$fixtures/small-volume" "$prefix/dosdevices"
ln -sfn "$fixtures/drive-root" "$prefix/dosdevices/r:"
ln -sfn "$fixtures/volume-root" "$prefix/dosdevices/q:"
printf 'keep' >"$fixtures/volume-root/keep.txt"
printf 'old archive' >"$fixtures/volume-root/sub/app.asar"
ln -sfn /dev/full "$fixtures/full-temp/updater-log.txt"
ln -sfn old.asar "$fixtures/links/same.asar"
ln -sfn nowhere.asar "$fixtures/links/dangling.asar"
mkdir -p "$fixtures/links/resources"
ln -sfn resources "$fixtures/links/resources-link"

rm -f "$fixtures/small-volume.mounted"
if mountpoint -q "$fixtures/small-volume" ||
    mount -t tmpfs -o size=1m tmpfs "$fixtures/small-volume" 2>/dev/null; then
    touch "$fixtures/small-volume.mounted"
else
    echo "No small volume: mounting a tmpfs is not allowed here; the tests that need it are skipped."
fi
