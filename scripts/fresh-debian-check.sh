#!/usr/bin/env bash
# Uses the README's run command on a fresh Debian 12: a clean root made by debootstrap from
# the mirrors apt uses here (with bookworm-updates and -security, as an installed system has),
# a clean clone of this repository's HEAD in /root/saldex, and in that root (chroot, as root):
# scripts/setup.sh --run, then scripts/demo-check.sh, which builds and runs scripts/run.sh
# headless (sign-in, companies, POHODA, a tunnel with a data pack, Ctrl+C) and checks the
# answers, then the front-end's type check and unit tests with the Node.js setup.sh chose.
# Needs root. The debootstrap root is kept as a tarball in ${SALDEX_FRESH_CACHE:-/var/tmp/saldex-fresh}
# (outside the clone) and reused; everything else starts from nothing on every run. Not part
# of CI: the installs and the build take longer than CI has to spare (each step prints its time).
# --keep leaves the used root in place for a look (unmounted).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
keep=0
[[ "${1:-}" == --keep ]] && keep=1
[[ "$(id -u)" -eq 0 ]] || { echo "fresh-debian-check: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }

cache=${SALDEX_FRESH_CACHE:-/var/tmp/saldex-fresh}
root=$cache/root
mkdir -p "$cache"
step() {
  local name=$1 began=$SECONDS
  shift
  echo "fresh-debian-check: $name" >&2
  "$@"
  echo "fresh-debian-check: $name took $((SECONDS - began)) s" >&2
}

# The mirrors of this machine's bookworm lists (deb lines only).
mapfile -t lists < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' 'Created-By: Packages' |
  awk '$3 == "deb" && $2 ~ /^bookworm(-updates|-security)?$/ {print $1, $2}' | sort -u)
mirror=""
for l in "${lists[@]}"; do [[ "${l#* }" == bookworm ]] && mirror=${l% *}; done
[[ -n "$mirror" ]] || mirror=http://deb.debian.org/debian/

mounted() { awk -v r="$root" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts; }
cleanup() {
  local p
  # Whatever still runs inside the root (a demo that failed half-way) ends before the unmount.
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  sleep 0.5
  for p in dev sys proc var/cache/apt/archives; do
    if mountpoint -q "$root/$p"; then umount -R "$root/$p" || true; fi
  done
  if [[ -n "$(mounted)" ]]; then
    echo "fresh-debian-check: still mounted, left in place: $(mounted)" >&2
    return
  fi
  ((keep)) || rm -rf "$root"
}

if [[ -n "$(mounted)" ]]; then
  echo "fresh-debian-check: $root still has mounts from an earlier run; unmount them first:" $(mounted) >&2
  exit 1
fi
rm -rf "$root"

tarball=$cache/bookworm-$(printf %s "$mirror" | sha256sum | cut -c1-12).tar
if [[ ! -f "$tarball" ]]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  rm -rf "$cache/debootstrap"
  step "debootstrap bookworm from $mirror" debootstrap bookworm "$cache/debootstrap" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
  tar -C "$cache/debootstrap" -cf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  rm -rf "$cache/debootstrap"
fi

trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
printf 'deb %s main\n' "${lists[@]}" >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-hardlinks "$repo" "$root/root/saldex"
echo "fresh-debian-check: $(git -C "$root/root/saldex" log -1 --format='%h %s') on $(cat "$root/etc/debian_version")" >&2

mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# Downloaded packages are kept for the next run; what gets installed is decided afresh each time.
mkdir -p "$cache/apt-archives/partial"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"

# A login's environment of a fresh root, no more: Debian's PATH, no Node.js, no display.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CMAKE_BUILD_PARALLEL_LEVEL=2 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /root/saldex && $1"
}
in_root 'command -v node npm || echo "no node, no npm"'
step "scripts/setup.sh --run" in_root 'bash scripts/setup.sh --run'
in_root 'echo "node $(node --version) at $(command -v node), npm $(npm --version); Debian'"'"'s: $(/usr/bin/node --version)"'
step "scripts/demo-check.sh (builds and runs scripts/run.sh)" in_root 'bash scripts/demo-check.sh'
step "the front-end's type check and unit tests" in_root 'cd frontend && npx vue-tsc --noEmit && npx vitest run'
echo "fresh-debian-check: passed in $SECONDS s" >&2
