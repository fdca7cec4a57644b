#!/usr/bin/env bash
# install_test.sh BUILD_DIR PYTHON PYTHON_DIR
# Installs the build into a temporary prefix and uses it from there as a user would: the
# programs and man pages are in place, a CMake project builds and runs against the library
# through find_package, a compiler command line does the same through pkg-config, and the Python
# package imports from the prefix (PYTHON_DIR, relative to the prefix; empty: no Python module).
set -euo pipefail
build=$1 python=$2 python_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
root=$prefix/usr
"$root/bin/pyrdenoise" --version
test -x "$root/bin/pyrclean"
for page in pyrclean pyrdenoise; do
  grep -q '^\.SH NAME' "$root/share/man/man1/$page.1"
done

cmake -S "$here/consumer" -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/consumer"

export PKG_CONFIG_PATH="$root/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 "$here/consumer/main.cpp" -o "$prefix/pkgconfig-consumer" $(pkg-config --cflags --libs pyrclean)
"$prefix/pkgconfig-consumer"

if [ -n "$python_dir" ]; then
  cd "$prefix"
  PYTHONPATH="$root/$python_dir" "$python" - "$root" <<'PY'
import sys
import numpy as np
import pyrclean
assert pyrclean.__file__.startswith(sys.argv[1]), pyrclean.__file__
image = np.random.default_rng(3).normal(128, 10, (32, 32)).clip(0, 255).astype(np.uint8)
out = pyrclean.denoise(image, sigma=10, method="map")
assert out.dtype == np.uint8 and out.shape == image.shape and out.std() < image.std()
print("python: pyrclean", pyrclean.__version__, "from", pyrclean.__file__[len(sys.argv[1]):])
PY
fi
