# Sourced by windows-deps.sh and linux-deps.sh: Debian's source packages fetched through a
# private apt configuration, and the recipe of the small libcurl that both builds link.

# debian_sources WORK PACKAGE…: downloads the source packages (name/suite) into WORK/src,
# through an apt configuration of its own in WORK/apt, so the machine's own lists stay as
# they are: deb-src lines for the mirrors and suites that the machine's deb lines name.
debian_sources() {
  local work=$1 apt_dir=$1/apt f
  shift
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$work/src"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk '
      function flush() {
        if (uris != "" && types ~ /deb/) {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src [signed-by=%s] %s %s %s\n", key, u[i], s[j], comps
        }
        uris = suites = comps = types = ""; key = "/usr/share/keyrings/debian-archive-keyring.gpg"
      }
      BEGIN { flush() }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); key = $0 }
      END { flush() }' "$f"
  done | sort -u >"$apt_dir/sources.list"
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >>"$apt_dir/sources.list"
  fi
  cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
CONF
  APT_CONFIG=$apt_dir/apt.conf apt-get update -qq
  (cd "$work/src" && APT_CONFIG=$apt_dir/apt.conf apt-get source -qq --download-only "$@" >/dev/null)
}

# unpack WORK PACKAGE [dpkg-source options]: unpacks a downloaded source into WORK/src/PACKAGE.
# apt has checked every file against the archive's signed index, so dpkg-source need not
# look for the uploader's key, which the machine does not hold.
unpack() {
  local dsc
  dsc=$(ls "$1/src/$2"_*.dsc)
  (cd "$1/src" && dpkg-source -q --no-check "${@:3}" -x "$dsc" "$2" >/dev/null)
}

# The small libcurl's CMake options: HTTP and HTTPS only, over OpenSSL, with zlib for
# compressed answers; none of the protocols, authentication schemes or codecs that would
# pull in further libraries. Where it finds its CA certificates is the caller's choice.
curl_options=(
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON
  -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF
)
