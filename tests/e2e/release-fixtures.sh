#!/bin/sh
# Undoes what prepare-fixtures.sh mounted, so that the build tree can be
# removed like any other directory.
set -eu
fixtures="$1"
rm -f "$fixtures/small-volume.mounted"
if mountpoint -q "$fixtures/small-volume"; then
    umount "$fixtures/small-volume"
fi
