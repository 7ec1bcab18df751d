#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(g++ cmake ninja-build libboost1.81-dev libcurl4-openssl-dev libsystemd-dev pkgconf libgtest-dev curl openssl nghttp2-server util-linux wget
          clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 doona slowhttptest strace
          libcrypt-dev whois apache2-utils lintian dpkg-dev iproute2 man-db systemd
          goaccess fail2ban logrotate debootstrap systemd-container
          etcd-server etcd-client prometheus)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# Daemons that come with the tools (fail2ban, etcd, prometheus) are run by the tests
# themselves, on loopback: the packages are kept from starting their own services.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
