#!/usr/bin/env bash
# Builds the small libcurl that the Linux programs link (static, position-independent,
# HTTP and HTTPS only over the system's OpenSSL) from Debian's source package, into a prefix
# outside the clone: ${SALDEX_LINUXDEPS:-$HOME/.cache/saldex-linuxdeps}. Debian's own
# libcurl4 maps a second TLS stack, Kerberos, LDAP, SSH and RTMP into the agent, none of
# which it uses. A prefix whose stamp names this recipe is reused as it is; any other is
# rebuilt from scratch. Prints the prefix on stdout. The top-level CMakeLists runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${SALDEX_LINUXDEPS:-$HOME/.cache/saldex-linuxdeps}
# Raise when anything below or in deps-common.sh changes what lands in the prefix.
recipe="saldex-linuxdeps 1"

ready() { [[ -f "$prefix/stamp" && "$(cat "$prefix/stamp")" == "$recipe" ]]; }
if ready; then
  echo "$prefix"
  exit 0
fi
# Builds configured at the same time wait for one another rather than share a half-built prefix.
mkdir -p "$(dirname "$prefix")"
exec 8>"$prefix.lock"
flock 8
if ready; then
  echo "$prefix"
  exit 0
fi
echo "linux-deps: building libcurl into $prefix" >&2
began=$SECONDS
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=deps-common.sh
source "$root/scripts/deps-common.sh"
# The security pocket's newest source may be missing from the mirror; the release's is kept.
debian_sources "$work" curl/bookworm
unpack "$work" curl
# Debian's CA locations, as its own libcurl has them.
cmake -S "$work/src/curl" -B "$work/curl" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${curl_options[@]}" \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs >/dev/null
cmake --build "$work/curl" -j2 >/dev/null
cmake --install "$work/curl" >/dev/null
echo "$recipe" >"$prefix/stamp"
echo "linux-deps: done in $((SECONDS - began)) s ($(du -sh "$prefix" | cut -f1))" >&2
echo "$prefix"
