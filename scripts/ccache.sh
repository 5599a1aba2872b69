# Sourced by the build scripts: when ccache is installed, every compile goes
# through it, with a cache outside the clone (so a fresh clone on a machine
# that built before rebuilds only what changed) and paths made relative to the
# clone (so two clones of the project share one cache).
# Sets kiv_launcher to the CMake arguments that turn it on.
kiv_launcher=()
if command -v ccache >/dev/null 2>&1 && [[ ${KIV_CCACHE:-on} != off ]]; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv-ccache}
  # The clone's root: the sourcing script's `root`, else found from here (a
  # shell that sources this file by hand has no `root`, and an empty base
  # folder would hash absolute paths, so no two clones would share a hit).
  export CCACHE_BASEDIR=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  kiv_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
