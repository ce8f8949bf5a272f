#!/usr/bin/env bash
# Installs the agent CLIs the real-CLI tests run against: for each, the
# version pinned by its package.json and lock file, with `npm ci` (which
# checks every package against the lock file's integrity hashes) into a cache
# folder outside the repository, once per version and lock file:
#   Claude Code   tests/realcli/package.json        claude-code-<version>, node_modules/.bin/claude
#   OpenAI Codex  tests/realcli/codex/package.json  codex-<version>,       node_modules/.bin/codex
#   OpenCode      tests/realcli/opencode/package.json  opencode-<version>, node_modules/.bin/opencode (npm install, see below)
#   JSON server   tests/realcli/langservers/package.json  langservers-<version>, node_modules/.bin/vscode-json-language-server
#
# It leaves "install-state" in each version's folder, which the tests read:
#   ok                  installed
#   skipped: <reason>   no npm, or the npm registry cannot be reached
#   failed: <reason>    the registry answered but the install did not work
#
# Cache folder: $RAVELTHORN_REALCLI_CACHE, else $XDG_CACHE_HOME/ravelthorn-realcli,
# else ~/.cache/ravelthorn-realcli.
# Always exits 0: the tests report what happened.
set -uo pipefail
cd "$(dirname "$0")/.."

cache_root="${RAVELTHORN_REALCLI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ravelthorn-realcli}"
mkdir -p "$cache_root"
# One install at a time per cache.
exec 9>"$cache_root/.install.lock"
flock 9

registry_state=""  # "", "no-npm" or "unreachable", decided once

# install_cli LABEL SPEC_DIR PACKAGE BIN FOLDER_PREFIX [ci|install] [version|exists]
# "install" runs `npm install` against the same lock file instead of `npm ci`,
# for a package whose lock cannot name every optional platform build because
# the registry lacks some of them (npm ci then refuses the lock); every package
# the lock names is still checked against its integrity hash, and the builds
# it cannot name are pinned to exact versions by the package itself.
install_cli() {
  local label=$1 spec_dir=$2 package=$3 bin=$4 prefix=$5 mode=${6:-ci} probe=${7:-version}
  local version dir lock_sum work reason printed
  version=$(sed -n "s/.*\"${package//\//\\/}\": *\"\([^\"]*\)\".*/\1/p" "$spec_dir/package.json" | head -n 1)
  if [ -z "$version" ]; then
    echo "realcli: no $package version in $spec_dir/package.json" >&2
    return 0
  fi
  dir="$cache_root/$prefix-$version"
  lock_sum=$(sha256sum "$spec_dir/package-lock.json" | cut -d' ' -f1)

  write_state() {
    mkdir -p "$dir"
    printf '%s\n' "$1" >"$dir/install-state.tmp" && mv -f "$dir/install-state.tmp" "$dir/install-state"
    echo "realcli: $label $version: $1"
  }

  if [ "$(head -n 1 "$dir/install-state" 2>/dev/null)" = ok ] &&
     [ "$(cat "$dir/lock.sha256" 2>/dev/null)" = "$lock_sum" ] &&
     [ -x "$dir/node_modules/.bin/$bin" ]; then
    echo "realcli: $label $version: ok (cached in $dir)"
    return 0
  fi

  if [ -z "$registry_state" ]; then
    if ! command -v npm >/dev/null 2>&1; then
      registry_state=no-npm
    elif ! timeout 60 npm ping >/dev/null 2>&1; then
      registry_state=unreachable
    else
      registry_state=ok
    fi
  fi
  if [ "$registry_state" = no-npm ]; then
    write_state "skipped: npm is not installed"
    return 0
  fi
  if [ "$registry_state" = unreachable ]; then
    write_state "skipped: the npm registry $(npm config get registry 2>/dev/null) cannot be reached"
    return 0
  fi

  # Installed beside the final folder and moved into place whole, so a broken
  # install never looks like a finished one.
  work=$(mktemp -d "$cache_root/.install-XXXXXX")
  cp "$spec_dir/package.json" "$spec_dir/package-lock.json" "$work/"
  if ! (cd "$work" && timeout 1200 npm "$mode" --no-audit --no-fund --loglevel=error) >"$work/npm.log" 2>&1; then
    reason=$(grep -v '^\s*$' "$work/npm.log" | tail -n 1)
    rm -rf "$work"
    write_state "failed: npm $mode did not complete (${reason:-no output})"
    return 0
  fi
  # A language server only speaks its protocol: being there is its check.
  if [ "$probe" = exists ] && [ ! -x "$work/node_modules/.bin/$bin" ]; then
    rm -rf "$work"
    write_state "failed: the package installed no $bin"
    return 0
  fi
  if [ "$probe" = version ] && ! printed=$("$work/node_modules/.bin/$bin" --version 2>&1); then
    rm -rf "$work"
    write_state "failed: the installed CLI does not answer --version (${printed})"
    return 0
  fi
  printf '%s\n' "$lock_sum" >"$work/lock.sha256"
  rm -rf "$dir.old"
  [ -e "$dir" ] && mv "$dir" "$dir.old"
  mv "$work" "$dir"
  rm -rf "$dir.old"
  write_state ok
}

install_cli claude-code tests/realcli @anthropic-ai/claude-code claude claude-code
install_cli codex tests/realcli/codex @openai/codex codex codex
install_cli opencode tests/realcli/opencode opencode-ai opencode opencode install
install_cli langservers tests/realcli/langservers vscode-langservers-extracted vscode-json-language-server langservers ci exists
exit 0
