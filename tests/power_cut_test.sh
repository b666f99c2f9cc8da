#!/bin/sh
# A power cut right after a run, on ext4 and on XFS: the file system lives in
# an image behind a loop device; as soon as cloudmove has ended, the image is
# copied while the device has no write in flight, which is what a disk holds
# when the power goes, and the copy is mounted (its journal replayed). The
# output must be the new one, complete: never the previous one, never zeros,
# never an empty file under its name. For a new output and for one that
# replaces a previous output that was on the disk already, with the cut right
# after the run and after another program's fsync.
#
# Usage: power_cut_test.sh CLOUDMOVE MAKE_SAMPLE
# Exit status 77 (skipped) where loop devices cannot be made or mounted (not
# root, a container without them) or mkfs is missing; a file system whose
# mkfs is missing (Debian: e2fsprogs, xfsprogs) is skipped alone.
set -eu

cloudmove=$1
make_sample=$2

skip() {
    echo "skipped: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root, for loop devices and mounts"
command -v losetup >/dev/null 2>&1 || skip "losetup is missing (Debian: mount)"

work=$(mktemp -d)
devices=""
cleanup() {
    for m in "$work"/mnt "$work"/cut-mnt; do
        mountpoint -q "$m" 2>/dev/null && umount "$m"
    done
    for d in $devices; do losetup -d "$d" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt" "$work/cut-mnt"

# A tile of about 4 MB, and the outputs of two different moves of it.
"$make_sample" "$work/in.las" 200000 1 >/dev/null
"$cloudmove" "$work/in.las" "$work/previous.las" 1 2 3 0 0 0 >/dev/null
"$cloudmove" "$work/in.las" "$work/new.las" 10 -20 1.5 30 0 0 >/dev/null

# The number of writes that the device `$1` has completed and has in flight.
writes_of() {
    name=$(basename "$1")
    echo "$(awk '{print $5}' "/sys/block/$name/stat") $(awk '{print $1 + $2}' "/sys/block/$name/inflight")"
}

# Copies the image `$1` of the device `$2` to `$3` at a moment when no write
# is in flight and none completes meanwhile.
cut_power() {
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        before=$(writes_of "$2")
        case $before in *" 0") ;; *) sleep 0.01; continue ;; esac
        cp --sparse=always "$1" "$3"
        [ "$(writes_of "$2")" = "$before" ] && return 0
        echo "a write went to the device while it was copied (attempt $attempt)"
    done
    echo "FAILED: the device was never idle for a copy"
    exit 1
}

failures=0
checked=0
for fs in ext4 xfs; do
    if ! command -v "mkfs.$fs" >/dev/null 2>&1; then
        echo "$fs: mkfs.$fs is missing, not tested"
        continue
    fi
    image=$work/$fs.img
    # XFS takes no file system below 300 MB.
    truncate -s 320M "$image"
    "mkfs.$fs" -q "$image" >/dev/null 2>&1 || { echo "$fs: mkfs failed, not tested"; continue; }
    device=$(losetup --find --show "$image" 2>/dev/null) || skip "no loop device can be made"
    devices="$devices $device"
    mount "$device" "$work/mnt" 2>/dev/null || skip "a loop device cannot be mounted"

    # The cut comes right after the run, or once another program has synced
    # a file of its own, which commits whatever the journal holds by then.
    for run in "new output" "replacing output" "new output, cut after another fsync" \
        "replacing output, cut after another fsync"; do
        out=$work/mnt/out.las
        rm -f "$out" "$work/mnt/other"
        case $run in
        replacing*)
            cp "$work/previous.las" "$out"
            sync -f "$work/mnt"
            ;;
        esac
        "$cloudmove" "$work/in.las" "$out" 10 -20 1.5 30 0 0 >/dev/null
        case $run in
        *fsync) dd if=/dev/zero of="$work/mnt/other" bs=4096 count=1 conv=fsync status=none ;;
        esac
        cut_power "$image" "$device" "$work/cut.img"
        cut=$(losetup --find --show "$work/cut.img") || skip "no second loop device can be made"
        devices="$devices $cut"
        # The copy is the same file system: XFS is told to take it anyway.
        options=rw
        [ "$fs" = xfs ] && options=rw,nouuid
        checked=$((checked + 1))
        if ! mount -o "$options" "$cut" "$work/cut-mnt"; then
            echo "FAILED: $fs, $run: the file system does not mount after the cut"
            failures=$((failures + 1))
            losetup -d "$cut"
            devices=${devices% "$cut"}
            continue
        fi
        if [ ! -e "$work/cut-mnt/out.las" ]; then
            echo "FAILED: $fs, $run: no file under the name after the cut"
            failures=$((failures + 1))
        elif ! cmp -s "$work/cut-mnt/out.las" "$work/new.las"; then
            size=$(stat -c %s "$work/cut-mnt/out.las")
            what="$size bytes, not the new output"
            cmp -s "$work/cut-mnt/out.las" "$work/previous.las" && what="the previous output"
            [ "$size" -gt 0 ] && [ "$(tr -d '\000' <"$work/cut-mnt/out.las" | wc -c)" -eq 0 ] &&
                what="$size zero bytes"
            echo "FAILED: $fs, $run: after the cut the name holds $what"
            failures=$((failures + 1))
        else
            echo "$fs, $run: the complete new output after the cut"
        fi
        umount "$work/cut-mnt"
        losetup -d "$cut"
        devices=${devices% "$cut"}
        rm -f "$work/cut.img"
    done
    umount "$work/mnt"
    losetup -d "$device"
    devices=${devices% "$device"}
    rm -f "$image"
done

[ "$checked" -gt 0 ] || skip "no file system could be made"
[ "$failures" -eq 0 ] || exit 1
echo "power cuts: $checked of $checked outputs complete"
