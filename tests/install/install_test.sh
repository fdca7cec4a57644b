#!/usr/bin/env bash
# install_test.sh BUILD_DIR PYTHON PYTHON_DIR
# Installs the build into a temporary prefix and uses it from there as a user would: the
# programs and man pages are in place, every installed header compiles on its own, a CMake
# project builds and runs against the library through find_package, a compiler command line does
# the same through pkg-config, neither links image I/O's libraries nor FFTW's allocator of the
# programs, the io component's package and pkg-config file resolve, and the Python package imports
# from the prefix (PYTHON_DIR, relative to the prefix; empty: no Python module).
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

# Only the public headers are installed, and each is complete: it compiles with nothing but the
# prefix's include folder.
(cd "$root/include/pyrclean" && find . -name '*.h' | sort) | while read -r header; do
  echo "#include \"${header#./}\"" | g++ -std=c++17 -fsyntax-only -I"$root/include/pyrclean" -x c++ - ||
    { echo "installed header $header does not compile on its own"; exit 1; }
done

# A consumer of the library alone (its compile and link commands, and the program): compiled with
# no flag of the library's but its include folder, linked without image I/O's libraries, and FFTW
# keeps its own allocator.
library_only() {  # NAME COMMANDS PROGRAM
  if grep -E -e '-fopenmp.* -c |OpenImageIO|libpng|-lpng|libjpeg|-ljpeg|libz\.|-lz( |$)|pyrclean_io' <<<"$2"; then
    echo "$1 is compiled or linked with image I/O or OpenMP's compile flags"; exit 1
  fi
  if nm "$3" | grep -w fftwf_malloc_plain; then echo "$1 replaces FFTW's allocator"; exit 1; fi
}

cmake -S "$here/consumer" -B "$prefix/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/consumer"
library_only "the CMake consumer" "$(ninja -C "$prefix/consumer" -t commands consumer)" \
  "$prefix/consumer/consumer"

export PKG_CONFIG_PATH="$root/lib/pkgconfig"
flags=$(pkg-config --cflags --libs pyrclean)
# shellcheck disable=SC2086
g++ -std=c++17 "$here/consumer/main.cpp" -o "$prefix/pkgconfig-consumer" $flags
"$prefix/pkgconfig-consumer"
library_only "the pkg-config consumer" "$flags" "$prefix/pkgconfig-consumer"

# The io component: found through the package and through pkg-config.
cmake -S "$here/consumer" -B "$prefix/io-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
  -DWITH_IO=ON >/dev/null
cmake --build "$prefix/io-consumer" >/dev/null
"$prefix/io-consumer/io_consumer" "$prefix/io.png"
pkg-config --exists pyrclean-io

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
