#!/usr/bin/env bash
# Installs the agent CLI the real-CLI tests run against: the version pinned by
# tests/realcli/package.json and its lock file, with `npm ci` (which checks
# every package against the lock file's integrity hashes) into a cache folder
# outside the repository, once per version and lock file.
#
# It leaves "install-state" in the version's folder, which the tests read:
#   ok                  installed; the CLI is node_modules/.bin/claude
#   skipped: <reason>   no npm, or the npm registry cannot be reached
#   failed: <reason>    the registry answered but the install did not work
#
# Cache folder: $RAVELTHORN_REALCLI_CACHE, else $XDG_CACHE_HOME/ravelthorn-realcli,
# else ~/.cache/ravelthorn-realcli; the version's folder is claude-code-<version>.
# Always exits 0: the tests report what happened.
set -uo pipefail
cd "$(dirname "$0")/.."

spec_dir=tests/realcli
cache_root="${RAVELTHORN_REALCLI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ravelthorn-realcli}"
version=$(sed -n 's/.*"@anthropic-ai\/claude-code": *"\([^"]*\)".*/\1/p' "$spec_dir/package.json" | head -n 1)
if [ -z "$version" ]; then
  echo "realcli: no @anthropic-ai/claude-code version in $spec_dir/package.json" >&2
  exit 0
fi
dir="$cache_root/claude-code-$version"
lock_sum=$(sha256sum "$spec_dir/package-lock.json" | cut -d' ' -f1)

mkdir -p "$cache_root"
# One install at a time per cache.
exec 9>"$cache_root/.install.lock"
flock 9

write_state() {
  mkdir -p "$dir"
  printf '%s\n' "$1" >"$dir/install-state.tmp" && mv -f "$dir/install-state.tmp" "$dir/install-state"
  echo "realcli: claude-code $version: $1"
}

if [ "$(head -n 1 "$dir/install-state" 2>/dev/null)" = ok ] &&
   [ "$(cat "$dir/lock.sha256" 2>/dev/null)" = "$lock_sum" ] &&
   [ -x "$dir/node_modules/.bin/claude" ]; then
  echo "realcli: claude-code $version: ok (cached in $dir)"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  write_state "skipped: npm is not installed"
  exit 0
fi
registry=$(npm config get registry 2>/dev/null)
if ! timeout 60 npm ping >/dev/null 2>&1; then
  write_state "skipped: the npm registry ${registry:-} cannot be reached"
  exit 0
fi

# Installed beside the final folder and moved into place whole, so a broken
# install never looks like a finished one.
work=$(mktemp -d "$cache_root/.install-XXXXXX")
cp "$spec_dir/package.json" "$spec_dir/package-lock.json" "$work/"
if ! (cd "$work" && timeout 1200 npm ci --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
  reason=$(grep -v '^\s*$' "$work/npm.log" | tail -n 1)
  rm -rf "$work"
  write_state "failed: npm ci did not complete (${reason:-no output})"
  exit 0
fi
if ! printed=$("$work/node_modules/.bin/claude" --version 2>&1); then
  rm -rf "$work"
  write_state "failed: the installed CLI does not answer --version (${printed})"
  exit 0
fi
printf '%s\n' "$lock_sum" >"$work/lock.sha256"
rm -rf "$dir.old"
[ -e "$dir" ] && mv "$dir" "$dir.old"
mv "$work" "$dir"
rm -rf "$dir.old"
write_state ok
