#!/usr/bin/env bash
# Counts the includes that run from a lower module of src/ up to a higher one.
#
# The floors below are the layering rule of docs/ARCHITECTURE.md: a module may
# include the floors beneath its own, and modules of its own floor as long as
# no two of them include each other; never a floor above. A module is a
# folder of src/ (each one library). A folder the table names stands on that
# floor; else a folder named "commands" stands on the commands floor; else a
# nested folder stands on its parent's. A file's module is the nearest folder
# above it that one of these rules places.
#
# Usage: scripts/layering.sh [-v] [revision]
#   -v          list every upward include (file, line, target, the two floors)
#   revision    measure that commit's src/ instead of the working tree
# Prints the module pairs the upward includes join, their number, and the
# top folders of one floor that include each other (lateral cycles); a top
# folder of src/ that no floor names is reported, since the rule cannot judge
# it.
# Exits 0 either way: it measures, it does not gate.
set -euo pipefail
cd "$(dirname "$0")/.."

verbose=0
if [ "${1:-}" = "-v" ]; then verbose=1; shift; fi
rev=${1:-}

root=src
if [ -n "$rev" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/layering.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  git archive "$rev" src | tar -x -C "$scratch"
  root="$scratch/src"
fi

# floor  name        modules (folders below src/)
floors=$(cat <<'EOF'
0  foundation  core
1  base        json runtime task_sync/rules
2  system      process platform platform/gtk http assets i18n crypto
3  frame       shell preview git snapshot documentation
4  data        storage remote settings monitoring providers usage/api_log recall browser_proof
5  vocabulary  agents approval team
6  state       app_state lifecycle
7  domain      practice worktree handover git_write git_changes git_conflict attachments project_context changelog orchestration terminal language_services assistant_chat preflight task_sync cloud task_collaboration task_board_sync spec_writer run_modes preview/dev_server preview/window
8  runtimes    agents/claude_code agents/codex agents/acp agents/grok agents/opencode agents/mcp_registry agents/emission agent_config project_files project_tools task_board_sync/shared_board
9  sessions    session
10 coordination orchestration/commands orchestration/gates orchestration/sessions team/effects approval/server merge_integration fleet git_expert usage disk_cleanup splash
11 commands    (every folder named commands that no other floor names)
12 app         app
EOF
)

# Every folder that holds code, relative to src/.
folders=$(cd "$root" && find . -mindepth 1 -type d | sed 's#^\./##' | sort)

{
  printf '%s\n' "$floors" | sed 's/^/F /'
  printf '%s\n' "$folders" | sed 's/^/D /'
  (cd "$root" && grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' . ||
    true) | sed -E 's#^\./##; s#^([^:]+):([0-9]+):[[:space:]]*\#[[:space:]]*include[[:space:]]*"([^"]+)".*#I \1 \2 \3#'
} | awk -v verbose="$verbose" '
function module_of(dir,    d) {
  d = dir
  while (d != "") {
    if (d in floor_of) return d
    if (d ~ /(^|\/)commands$/) { floor_of[d] = commands_floor; return d }
    if (index(d, "/") == 0) return ""
    sub(/\/[^\/]*$/, "", d)
  }
  return ""
}
function dir_of(path) { if (index(path, "/") == 0) return ""; sub(/\/[^\/]*$/, "", path); return path }
$1 == "F" {
  floor_name[$2] = $3
  if ($3 == "commands") { commands_floor = $2; next }
  for (i = 4; i <= NF; i++) floor_of[$i] = $2
  next
}
$1 == "D" { is_dir[$2] = 1; if (module_of($2) == "") unplaced[$2] = 1; next }
$1 == "I" {
  file = $2; line = $3; target = $4
  pending[++n] = file " " line " " target
  next
}
END {
  for (d in unplaced) {
    # A folder inside an unplaced one is reported once, by its top.
    top = d; sub(/\/.*/, "", top)
    if (top in unplaced || top == d) tops[top] = 1
  }
  for (t in tops) { printf "unplaced module: %s (no floor names it)\n", t; unplaced_count++ }
  for (k = 1; k <= n; k++) {
    split(pending[k], p, " ")
    # Only includes of folders under src/ count (not third-party headers).
    if (!(dir_of(p[3]) in is_dir)) continue
    from = module_of(dir_of(p[1])); to = module_of(dir_of(p[3]))
    if (from == "" || to == "" || from == to) continue
    top_from = from; sub(/\/.*/, "", top_from); top_to = to; sub(/\/.*/, "", top_to)
    if (floor_of[to] + 0 == floor_of[from] + 0 && top_from != top_to) lateral[top_from SUBSEP top_to] = 1
    if (floor_of[to] + 0 > floor_of[from] + 0) {
      upward++
      pair[from " -> " to]++
      if (verbose)
        printf "%s:%s includes %s (%s, floor %s %s -> %s, floor %s %s)\n", p[1], p[2], p[3], from, floor_of[from],
               floor_name[floor_of[from]], to, floor_of[to], floor_name[floor_of[to]]
    }
  }
  for (q in pair) printf "  %3d  %s\n", pair[q], q | "sort -k2"
  close("sort -k2")
  printf "upward includes: %d\n", upward + 0
  for (key in lateral) {
    split(key, m, SUBSEP)
    if (m[1] < m[2] && ((m[2] SUBSEP m[1]) in lateral)) { printf "lateral cycle: %s <-> %s\n", m[1], m[2]; cycles++ }
  }
  printf "lateral cycles: %d\n", cycles + 0
}'
