#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test kcc, and
# fetches the pinned libmdbx source. Safe to run again: it installs only
# what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config qtbase5-dev libgtest-dev googletest
          libbenchmark-dev libsqlite3-dev gnuplot-nox python3
          clang-14 clang-format-14 libclang-rt-14-dev libfuzzer-14-dev man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v cargo >/dev/null 2>&1; then
  if [ -x "$HOME/.cargo/bin/cargo" ]; then
    export PATH="$HOME/.cargo/bin:$PATH"
  else
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends cargo
  fi
fi
# Downloads the pinned crate that carries libmdbx's source; nothing is compiled.
cargo fetch --locked --manifest-path deps/libmdbx/Cargo.toml
