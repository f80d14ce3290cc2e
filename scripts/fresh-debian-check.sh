#!/usr/bin/env bash
# Uses the README's run command on a fresh Debian 12: a clean root made by debootstrap from
# the mirrors apt uses here (with bookworm-updates and -security, as an installed system has),
# a clean clone of this repository's HEAD in /root/saldex, and in that root (chroot, as root):
# scripts/setup.sh --run; scripts/run.sh, which builds and then answers a sign-in and the
# company list headless on stdin, ended with Ctrl+C; scripts/demo-check.sh (the whole demo:
# POHODA, a tunnel with a data pack, Ctrl+C, nothing left behind); then the front-end's type
# check and unit tests with the Node.js setup.sh chose.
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
# This machine's own certificate authorities (where its network inspects TLS), so that the root
# reaches the npm registry as the machine does: ca-certificates takes them in when setup.sh
# installs it, and Node.js reads them through NODE_EXTRA_CA_CERTS when the machine sets it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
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
    ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS="$NODE_EXTRA_CA_CERTS"} \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /root/saldex && $1"
}
in_root 'command -v node npm || echo "no node, no npm"'
step "scripts/setup.sh --run" in_root 'bash scripts/setup.sh --run'
in_root 'echo "node $(node --version) at $(command -v node), npm $(npm --version); Debian'"'"'s: $(/usr/bin/node --version)"'
# The root shares this machine's network, so the demo's fixed ports (its fixture's) must be
# free: a demo that runs elsewhere on the machine is waited for, up to 30 minutes.
ports=$(grep -oE '"(serverPort|remotePort|port|mserverLocalPort)": *[0-9]+' tools/standin/demo/fixture.json |
  grep -oE '[0-9]+$' | sort -un)
await_demo_ports() {
  local p busy i
  for ((i = 0; i < 360; i++)); do
    busy=""
    for p in $ports; do
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && busy+=" $p"
    done
    [[ -z "$busy" ]] && return 0
    ((i % 12 == 0)) && echo "fresh-debian-check: waiting for ports the demo needs, in use on this machine:$busy" >&2
    sleep 5
  done
  echo "fresh-debian-check: the demo's ports stayed in use:$busy" >&2
  return 1
}

# The README's run command as its user types it (HOME=/root, which also gets npm's cache),
# headless: it builds, then answers a sign-in and the company list on stdin; Ctrl+C ends it.
cat >"$root/root/drive.sh" <<'SH'
set -euo pipefail
cd /root/saldex
rm -f /tmp/run.in && mkfifo /tmp/run.in && : >/tmp/run.out
setsid bash scripts/run.sh </tmp/run.in >/tmp/run.out 2>/tmp/run.err &
pid=$!
exec 3>/tmp/run.in
await() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    grep -qF -- "$1" /tmp/run.out && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "fresh-debian-check: no answer: $1" >&2
  tail -40 /tmp/run.err >&2
  kill -INT -- "-$pid" 2>/dev/null || true
  exit 1
}
await '{"event":"auth:changed","payload":' 3600
echo '{"id":1,"method":"loginWithPassword","args":["demo","demo"]}' >&3
await '{"id":1,"result":null}' 60
echo '{"id":2,"method":"listCompaniesPage","args":[1]}' >&3
await '{"id":2,"result":{"companies":[{' 60
grep -F '{"id":' /tmp/run.out | cut -c1-160
kill -INT -- "-$pid"
status=0
wait "$pid" || status=$?
echo "run.sh ended with $status after Ctrl+C"
((status == 0))
SH
await_demo_ports
step "scripts/run.sh (build, then headless: sign-in, companies)" in_root 'bash /root/drive.sh'
# The demo afresh, as the README says: without the sign-in the run above left.
await_demo_ports
step "scripts/demo-check.sh" in_root 'rm -rf build/demo && bash scripts/demo-check.sh'
step "the front-end's type check and unit tests" in_root 'cd frontend && npx vue-tsc --noEmit && npx vitest run'
echo "fresh-debian-check: passed in $SECONDS s" >&2
