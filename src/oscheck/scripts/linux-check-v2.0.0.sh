#!/usr/bin/env bash
# linux-check 2.0.0: a read-only inspection of a Linux host.
#
# Records the raw output and execution metadata of about seventy items in
# seven sections (system, hardware, storage, network, software, logs,
# performance), masks credentials in the outputs that can carry them, and
# packs everything with an index, inspection.json, into one tar.gz archive:
#   OUT_DIR/HOST.SERIAL.check-YYYYMMDD_HHMMSS.tar.gz
# It changes no configuration, clears no log and restarts nothing. A missing
# tool or a refused permission is recorded as such and never stops the run.
#
# Usage: bash linux-check-v2.0.0.sh [--out-dir DIR] [--cmd-timeout SEC]
#            [--perf-timeout SEC] [--max-item-bytes N] [--skip-perf]
#            [--version] [-h|--help]

set -u
umask 077
export LC_ALL=C LANG=C

readonly COLLECTOR_NAME="linux-check"
readonly COLLECTOR_VERSION="2.0.0"
readonly SCHEMA="kestrov.linux.inspection/1"
readonly SCRIPT_FILE="linux-check-v2.0.0.sh"

OUT_DIR="${KESTROV_OUT_DIR:-/tmp}"
CMD_TIMEOUT="${KESTROV_CMD_TIMEOUT:-30}"
PERF_TIMEOUT="${KESTROV_PERF_TIMEOUT:-60}"
MAX_ITEM_BYTES="${KESTROV_MAX_ITEM_BYTES:-1048576}"
SKIP_PERF=0
[ "${KESTROV_SKIP_PERF:-0}" = 1 ] && SKIP_PERF=1
ROOT_PREFIX="${KESTROV_ROOT:-}"
if [ "${KESTROV_KEEP_PATH:-0}" != 1 ]; then
  PATH="${PATH:-/usr/bin:/bin}:/usr/local/sbin:/usr/sbin:/sbin"
  export PATH
fi

usage() {
  cat <<EOF
Usage: bash $SCRIPT_FILE [options]
  --out-dir DIR         where the archive is written (default /tmp)
  --cmd-timeout SEC     time limit of each command (default 30)
  --perf-timeout SEC    time limit of each performance sample (default 60)
  --max-item-bytes N    output kept per item (default 1048576)
  --skip-perf           no live performance sampling
  --version             print the version and exit
  -h, --help            this text
EOF
}

usage_error() {
  echo "ERROR: $*" >&2
  exit 2
}

fatal() {
  echo "ERROR: $*" >&2
  exit 1
}

is_posint() {
  case "$1" in
    '' | *[!0-9]*) return 1 ;;
  esac
  [ "$((10#$1))" -gt 0 ] 2>/dev/null
}

while [ $# -gt 0 ]; do
  case "$1" in
    --out-dir | --cmd-timeout | --perf-timeout | --max-item-bytes)
      [ $# -ge 2 ] || usage_error "option $1 needs a value"
      case "$1" in
        --out-dir) OUT_DIR="$2" ;;
        --cmd-timeout) CMD_TIMEOUT="$2" ;;
        --perf-timeout) PERF_TIMEOUT="$2" ;;
        --max-item-bytes) MAX_ITEM_BYTES="$2" ;;
      esac
      shift 2
      ;;
    --skip-perf) SKIP_PERF=1; shift ;;
    --version)
      echo "$COLLECTOR_NAME $COLLECTOR_VERSION (schema: $SCHEMA)"
      exit 0
      ;;
    -h | --help) usage; exit 0 ;;
    *) usage_error "unknown option: $1" ;;
  esac
done
[ -n "$OUT_DIR" ] || usage_error "--out-dir must not be empty"
for pair in "cmd-timeout:$CMD_TIMEOUT" "perf-timeout:$PERF_TIMEOUT" "max-item-bytes:$MAX_ITEM_BYTES"; do
  is_posint "${pair#*:}" || usage_error "--${pair%%:*} must be a positive integer, not '${pair#*:}'"
done
CMD_TIMEOUT=$((10#$CMD_TIMEOUT))
PERF_TIMEOUT=$((10#$PERF_TIMEOUT))
MAX_ITEM_BYTES=$((10#$MAX_ITEM_BYTES))

have() { command -v "$1" >/dev/null 2>&1; }

# Sets NOW_MS to the current time in milliseconds (without a process where
# the shell can tell the time itself).
set_now_ms() {
  if [ -n "${EPOCHREALTIME:-}" ]; then
    local t="${EPOCHREALTIME/[.,]/}"
    NOW_MS=$((10#$t / 1000))
    return
  fi
  local t
  t=$(date +%s%3N 2>/dev/null)
  case "$t" in
    *[!0-9]* | '') NOW_MS=$(($(date +%s) * 1000)) ;;
    *) NOW_MS="$t" ;;
  esac
}

now_ms() {
  set_now_ms
  echo "$NOW_MS"
}

# Sets NOW_ISO to the local time with a ±hh:mm offset, or UTC with "Z" when
# no offset is known.
set_now_iso() {
  local t
  printf -v t '%(%Y-%m-%dT%H:%M:%S%z)T' -1 2>/dev/null || t=$(date +%Y-%m-%dT%H:%M:%S%z 2>/dev/null)
  case "$t" in
    *[+-][0-9][0-9][0-9][0-9]) NOW_ISO="${t%??}:${t: -2}" ;;
    *) NOW_ISO=$(date -u +%Y-%m-%dT%H:%M:%SZ) ;;
  esac
}

iso_now() {
  set_now_iso
  echo "$NOW_ISO"
}

# A file-name token: characters outside A-Z a-z 0-9 . _ - become "_",
# leading dots go, and nothing left gives "unknown".
name_token() {
  local t="${1//[^A-Za-z0-9._-]/_}"
  while [ "${t#.}" != "$t" ]; do t="${t#.}"; done
  [ -n "$t" ] || t="unknown"
  printf '%s' "$t"
}

# An item-id token: lower case, characters outside a-z 0-9 _ - become "_",
# "_" trimmed at both ends, "item" when nothing is left.
id_token() {
  local t
  t=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
  t="${t//[^a-z0-9_-]/_}"
  while [ "${t#_}" != "$t" ]; do t="${t#_}"; done
  while [ "${t%_}" != "$t" ]; do t="${t%_}"; done
  [ -n "$t" ] || t="item"
  printf '%s' "$t"
}

json_str() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  s="${s//$'\t'/\\t}"
  if [[ $s == *[$'\001'-$'\037']* ]]; then
    s=$(printf '%s' "$s" | tr -d '\000-\010\013\014\016-\037')
  fi
  printf '"%s"' "$s"
}

sha256_of() {
  if have sha256sum; then
    sha256sum "$1" 2>/dev/null | cut -d' ' -f1
  elif have shasum; then
    shasum -a 256 "$1" 2>/dev/null | cut -d' ' -f1
  elif have openssl; then
    openssl dgst -sha256 "$1" 2>/dev/null | sed 's/.*= *//'
  fi
}

file_size() { wc -c <"$1" 2>/dev/null | tr -d ' '; }

# ---------------------------------------------------------------- set-up

START_RAW=$(iso_now)
START_MS=$(now_ms)
DATE_RAW=$(date 2>/dev/null)
TZ_RAW="$(date +%Z 2>/dev/null) $(date +%z 2>/dev/null)"
RUN_UID=$(id -u 2>/dev/null || echo unknown)
RUN_USER=$(id -un 2>/dev/null || echo unknown)
IS_ROOT=false
PRIV_MODE=non_root
if [ "$RUN_UID" = 0 ]; then
  IS_ROOT=true
  PRIV_MODE=root
  [ -n "${SUDO_USER:-}" ] && PRIV_MODE=sudo
fi
NON_ROOT_WARNING="WARNING: not running as root, some hardware/log data will be incomplete."
WARNINGS=()
if [ "$IS_ROOT" != true ]; then
  echo "$NON_ROOT_WARNING"
  WARNINGS+=("$NON_ROOT_WARNING")
fi

mkdir -p "$OUT_DIR" 2>/dev/null || fatal "cannot create output folder $OUT_DIR"
if [ ! -d "$OUT_DIR" ] || [ ! -w "$OUT_DIR" ]; then fatal "output folder $OUT_DIR is not writable"; fi
OUT_DIR=$(cd "$OUT_DIR" && pwd) || fatal "cannot enter output folder"

HOST_RAW=$(hostname 2>/dev/null)
[ -n "$HOST_RAW" ] || HOST_RAW=$(cat /proc/sys/kernel/hostname 2>/dev/null)
SERIAL_RAW=""
SERIAL_SOURCE="unavailable"
if have dmidecode; then
  SERIAL_RAW=$(dmidecode -s system-serial-number 2>/dev/null | grep -v '^#' | head -n 1)
  SERIAL_RAW="${SERIAL_RAW//[ \/]/}"
  [ -n "$SERIAL_RAW" ] && SERIAL_SOURCE="dmidecode"
fi
if [ -z "$SERIAL_RAW" ] && [ -r "$ROOT_PREFIX/sys/class/dmi/id/product_serial" ]; then
  SERIAL_RAW=$(head -n 1 "$ROOT_PREFIX/sys/class/dmi/id/product_serial" 2>/dev/null)
  SERIAL_RAW="${SERIAL_RAW//[ \/]/}"
  [ -n "$SERIAL_RAW" ] && SERIAL_SOURCE="sysfs"
fi
HOST_TOKEN=$(name_token "${HOST_RAW:-unknown}")
if [ -n "$SERIAL_RAW" ]; then SERIAL_TOKEN=$(name_token "$SERIAL_RAW"); else SERIAL_TOKEN="NotAvailable"; fi

OS_ID=""
OS_PRETTY=""
if [ -r "$ROOT_PREFIX/etc/os-release" ]; then
  OS_ID=$(sed -n 's/^ID=//p' "$ROOT_PREFIX/etc/os-release" | head -n 1 | tr -d '"'"'")
  OS_PRETTY=$(sed -n 's/^PRETTY_NAME=//p' "$ROOT_PREFIX/etc/os-release" | head -n 1 | tr -d '"'"'")
fi
KERNEL=$(uname -r 2>/dev/null)
ARCH=$(uname -m 2>/dev/null)

NAME="${HOST_TOKEN}.${SERIAL_TOKEN}.check-$(date +%Y%m%d_%H%M%S)"
WORK=$(mktemp -d "$OUT_DIR/.kestrov-work.XXXXXX" 2>/dev/null) || WORK=$(mktemp -d /tmp/.kestrov-work.XXXXXX 2>/dev/null) ||
  fatal "cannot create a working folder"
trap 'rm -rf "$WORK"' EXIT
DEST="$WORK/$NAME"
mkdir -p "$DEST" || fatal "cannot create $DEST"
for s in system hardware storage network software logs performance; do mkdir -p "$DEST/$s"; done
ITEMS="$WORK/items.jsonl"
: >"$ITEMS"
OUTF="$WORK/out"
date >"$DEST/date.log" 2>&1
[ "$IS_ROOT" = true ] || echo "$NON_ROOT_WARNING" >"$DEST/warning.txt"

C_TOTAL=0 C_OK=0 C_EMPTY=0 C_PERM=0 C_MISSING=0 C_TIMEOUT=0 C_FAILED=0 C_NA=0 C_SKIPPED=0

# ---------------------------------------------------------------- masking

SECRET_KEYS='password|passwd|pass|pwd|secret|secret_key|secretkey|access_key|accesskey|api_key|apikey|api_token|auth_token|bearer_token|private_key|client_secret|refresh_token|session_token|token|passphrase|snmp_community|community_string|community|chap_password|mysql_pwd|pgpassword|aws_secret_access_key|luks_key|luks_passphrase|credentials_password|credentials|credential'

# Masks credentials line by line on standard input.
mask_secrets() {
  sed -E \
    -e '/-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----/,/-----END [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----/{/-----END/!d;s/.*/[REDACTED:PRIVATE_KEY]/;}' \
    -e 's#([A-Za-z][A-Za-z0-9+.-]*://[^/:@[:space:]]+):[^@/[:space:]]+@#\1:[REDACTED]@#g' \
    -e 's/((Proxy-)?Authorization["]?[[:space:]]*[:=][[:space:]]*"?(Bearer|Basic|Token|Digest|AWS4-HMAC-SHA256|Negotiate))[[:space:]]+[^"[:space:]]+/\1 [REDACTED]/Ig' \
    -e 's/(\b(Set-)?Cookie[[:space:]]*:[[:space:]]*).+/\1[REDACTED]/I' \
    -e 's/((X-)?(Api-Key|Access-Token|Auth-Token|Private-Token)[[:space:]]*:[[:space:]]*)[^[:space:]].*/\1[REDACTED]/I' \
    -e 's/(Bearer[[:space:]]+)[A-Za-z0-9._~+\/=-]{6,}/\1[REDACTED]/Ig' \
    -e 's/eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{6,}/[REDACTED:JWT]/g' \
    -e 's/(A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}/[REDACTED:TOKEN]/g' \
    -e 's/gh[pousr]_[A-Za-z0-9]{36,}/[REDACTED:TOKEN]/g' \
    -e 's/github_pat_[A-Za-z0-9_]{22,}/[REDACTED:TOKEN]/g' \
    -e 's/glpat-[A-Za-z0-9_-]{20,}/[REDACTED:TOKEN]/g' \
    -e 's/sk-(proj-)?[A-Za-z0-9_-]{20,}/[REDACTED:TOKEN]/g' \
    -e 's/(sk|rk)_(live|test)_[A-Za-z0-9]{20,}/[REDACTED:TOKEN]/g' \
    -e 's/xox[abposr]-[A-Za-z0-9-]{10,}/[REDACTED:TOKEN]/g' \
    -e 's/[0-9]{8,10}:AA[A-Za-z0-9_-]{33}/[REDACTED:TOKEN]/g' \
    -e "s/(--(password|passwd|pass|pwd|secret|token|api-key|access-key|auth-token|private-key|client-secret|passphrase|snmp-community|community)(=|[[:space:]]+))(\"[^\"]*\"|'[^']*'|[^[:space:]]+)/\\1[REDACTED]/Ig" \
    -e '/(mysql|mysqldump|mysqladmin|sshpass|redis-cli|ipmitool|curl|wget)/{s/([[:space:]]-[pPau])([[:space:]]*)([^[:space:]-][^[:space:]]*)/\1\2[REDACTED]/g;s/(--user[= ])[^[:space:]]+/\1[REDACTED]/g;}' \
    -e "s/([:=][[:space:]]*[\"']?)(none|null|true|false|<empty>|\\*+|\\[redacted\\]|\\[REDACTED[^]]*\\])([\"']?)([[:space:],;]|\$)/\\1"$'\x01'"\\2"$'\x01'"\\3\\4/Ig" \
    -e "s/([A-Za-z0-9_.-]*($SECRET_KEYS))([\"']?[[:space:]]*[:=][[:space:]]*)\"([^\"$'\x01'][^\"]*)\"/\\1\\3\"[REDACTED]\"/Ig" \
    -e "s/([A-Za-z0-9_.-]*($SECRET_KEYS))([\"']?[[:space:]]*[:=][[:space:]]*)'([^'$'\x01'][^']*)'/\\1\\3'[REDACTED]'/Ig" \
    -e "s/([A-Za-z0-9_.-]*($SECRET_KEYS))([\"']?[[:space:]]*[:=][[:space:]]*)([^\"'$'\x01'[:space:],;][^[:space:],;]*)/\\1\\3[REDACTED]/Ig" \
    -e "s/"$'\x01'"//g"
}

# ---------------------------------------------------------------- running

# Runs a command string with a time limit; output and errors go to $OUTF.
# Sets RC and ELAPSED_MS.
TIMEOUT_KIND=none
if have timeout; then
  TIMEOUT_KIND=plain
  if timeout -k 5 1 true >/dev/null 2>&1; then TIMEOUT_KIND="kill"; fi
fi

run_limited() {
  local limit="$1" cmd="$2" t0 pid watchdog
  set_now_ms
  t0=$NOW_MS
  if [ "$TIMEOUT_KIND" != none ]; then
    if [ "$TIMEOUT_KIND" = kill ]; then
      timeout -k 5 "$limit" bash -c "$cmd" >"$OUTF" 2>&1 </dev/null
    else
      timeout "$limit" bash -c "$cmd" >"$OUTF" 2>&1 </dev/null
    fi
    RC=$?
  else
    bash -c "$cmd" >"$OUTF" 2>&1 </dev/null &
    pid=$!
    (sleep "$limit"; kill -TERM "$pid" 2>/dev/null; sleep 2; kill -KILL "$pid" 2>/dev/null) &
    watchdog=$!
    wait "$pid"
    RC=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    [ "$RC" = 143 ] && RC=124
  fi
  set_now_ms
  ELAPSED_MS=$((NOW_MS - t0))
}

PERM_TEXT='permission denied|operation not permitted|must be root|must be run as root|not superuser|insufficient permission|access denied|requires root|are not allowed to access|you need to be root'

only_permission_errors() {
  local f="$1"
  grep -qiE "$PERM_TEXT" "$f" || return 1
  ! grep -viE "$PERM_TEXT|^[[:space:]]*$|^hint:|^[[:space:]]*users in groups" "$f" | grep -q .
}

# Sets STATUS and NOTE from RC, the output file, the limit and the rules.
classify() {
  local limit="$1" reqroot="$2" smart="$3" journal="$4"
  NOTE=""
  if [ "$RC" = 124 ] || { [ "$RC" = 137 ] && [ $((ELAPSED_MS - limit * 1000)) -ge -250 ]; }; then
    STATUS=timeout
    NOTE="timed out after ${limit}s"
    return
  fi
  if [ "$RC" = 127 ]; then
    STATUS=command_missing
    return
  fi
  if [ "$smart" = 1 ] && [ "$RC" != 0 ] && [ $((RC & 7)) = 0 ] && [ -s "$OUTF" ]; then
    STATUS=ok
    return
  fi
  if [ "$RC" = 0 ]; then
    if [ "$IS_ROOT" != true ]; then
      if [ "$journal" = 1 ] && grep -qiE 'no journal files were (found|opened)|insufficient permissions|not seeing messages from other users' "$OUTF" &&
        ! grep -viE 'no journal files|insufficient permissions|not seeing messages|users in groups|pass -q to|^hint:|^-- no entries --|^[[:space:]]*$' "$OUTF" | grep -q .; then
        STATUS=permission_denied
        NOTE="requires root privileges (uid=$RUN_UID)"
        return
      fi
      if [ "$reqroot" = 1 ] && only_permission_errors "$OUTF"; then
        STATUS=permission_denied
        NOTE="requires root privileges (uid=$RUN_UID)"
        return
      fi
    fi
    if grep -q '[^[:space:]]' "$OUTF"; then STATUS=ok; else STATUS=empty; fi
    return
  fi
  if [ "$IS_ROOT" != true ] && { [ "$reqroot" = 1 ] || grep -qiE "$PERM_TEXT" "$OUTF"; }; then
    STATUS=permission_denied
    NOTE="requires root privileges (uid=$RUN_UID)"
    return
  fi
  STATUS=failed
}

# Writes the item file and its index entry from $OUTF and the item state.
# Arguments: section name path kind display origin target reqroot masked
#            started exit timeout marked_redacted
finish_item() {
  local section="$1" id_name="$2" path="$3" kind="$4" display="$5" origin="$6" target="$7"
  local reqroot="$8" masked="$9" started="${10}" exit_code="${11}" limit="${12}" marked="${13:-0}"
  local redacted=false truncated=false file="$DEST/$path" body="$WORK/body" size sha trailer=""
  if [ "$masked" = 1 ] && [ -s "$OUTF" ]; then
    mask_secrets <"$OUTF" >"$body"
    cmp -s "$OUTF" "$body" || redacted=true
  else
    cp "$OUTF" "$body"
  fi
  [ "$marked" = 1 ] && redacted=true
  size=$(file_size "$body")
  if [ "${size:-0}" -gt "$MAX_ITEM_BYTES" ]; then
    head -c "$MAX_ITEM_BYTES" "$body" >"$body.cut"
    mv "$body.cut" "$body"
    printf '\n[output truncated at %s bytes]\n' "$MAX_ITEM_BYTES" >>"$body"
    truncated=true
  fi
  case "$STATUS" in
    command_missing) trailer="[command missing: ${NOTE:-$display}]" ;;
    permission_denied) trailer="[permission denied: ${NOTE:-requires root privileges}]" ;;
    timeout) trailer="[command timed out after ${limit}s]" ;;
    not_applicable) trailer="[not applicable: ${NOTE:-resource not present}]" ;;
    skipped) trailer="[skipped: ${NOTE:-skipped by option}]" ;;
    failed) trailer="[command failed with exit code $exit_code]" ;;
  esac
  {
    printf '### %s\n' "$display"
    if [ -s "$body" ]; then
      cat "$body"
      [ -z "$(tail -c 1 "$body")" ] || printf '\n'
    fi
    [ -z "$trailer" ] || printf '%s\n' "$trailer"
  } >"$file"
  size=$(file_size "$file")
  sha=$(sha256_of "$file")
  local finished_raw finished_ms
  set_now_iso
  finished_raw=$NOW_ISO
  set_now_ms
  finished_ms=$NOW_MS
  C_TOTAL=$((C_TOTAL + 1))
  case "$STATUS" in
    ok) C_OK=$((C_OK + 1)) ;;
    empty) C_EMPTY=$((C_EMPTY + 1)) ;;
    permission_denied) C_PERM=$((C_PERM + 1)) ;;
    command_missing) C_MISSING=$((C_MISSING + 1)) ;;
    timeout) C_TIMEOUT=$((C_TIMEOUT + 1)) ;;
    failed) C_FAILED=$((C_FAILED + 1)) ;;
    not_applicable) C_NA=$((C_NA + 1)) ;;
    skipped) C_SKIPPED=$((C_SKIPPED + 1)) ;;
  esac
  local rr=false
  [ "$reqroot" = 1 ] && rr=true
  {
    printf '{"id":%s,"section":%s,"path":%s,"source":{"kind":%s,"command":%s' \
      "$(json_str "$section.$id_name")" "$(json_str "$section")" "$(json_str "$path")" "$(json_str "$kind")" "$(json_str "$display")"
    [ -z "$origin" ] || printf ',"origin":%s' "$(json_str "$origin")"
    printf '}'
    [ -z "$target" ] || printf ',"target":%s' "$(json_str "$target")"
    [ -z "$NOTE" ] || printf ',"note":%s' "$(json_str "$NOTE")"
    printf ',"requires_root":%s,"started_at_raw":%s,"finished_at_raw":%s,"duration_ms":%s,"exit_code":%s' \
      "$rr" "$(json_str "${started%%|*}")" "$(json_str "$finished_raw")" "$((finished_ms - ${started##*|}))" "$exit_code"
    printf ',"status":%s,"timeout_sec":%s,"truncated":%s,"redacted":%s,"size_bytes":%s,"sha256":%s}\n' \
      "$(json_str "$STATUS")" "$limit" "$truncated" "$redacted" "${size:-0}" "$(json_str "$sha")"
  } >>"$ITEMS"
}

started_now() {
  set_now_iso
  set_now_ms
  printf '%s|%s' "$NOW_ISO" "$NOW_MS"
}

# item SECTION NAME DISPLAY CMD [options...]
# Options: root (requires root), mask, smart, journal, perf (performance
# limit), marked (redacted by construction), ext=.txt, target=NAME,
# origin=PROG, kind=KIND.
item() {
  local section="$1" name="$2" display="$3" cmd="$4"
  shift 4
  local reqroot=0 masked=0 smart=0 journal=0 limit="$CMD_TIMEOUT" marked=0 ext=".log" target="" origin="" kind="command"
  local opt
  for opt in "$@"; do
    case "$opt" in
      root) reqroot=1 ;;
      mask) masked=1 ;;
      smart) smart=1 ;;
      journal) journal=1 ;;
      perf) limit="$PERF_TIMEOUT" ;;
      marked) marked=1 ;;
      ext=*) ext="${opt#ext=}" ;;
      target=*) target="${opt#target=}" ;;
      origin=*) origin="${opt#origin=}" ;;
      kind=*) kind="${opt#kind=}" ;;
    esac
  done
  [ -n "$origin" ] || origin="${cmd%% *}"
  local started
  started=$(started_now)
  local path="$section/$name$ext"
  [ -n "$target" ] && path="$section/${name%%.*}.$(name_token "$target")$ext"
  local id_name="$name"
  [ -n "$target" ] && id_name="${name%%.*}.$(id_token "$target")"
  if ! have "$origin"; then
    : >"$OUTF"
    STATUS=command_missing
    NOTE="command not found: $origin"
    finish_item "$section" "$id_name" "$path" "$kind" "$display" "$origin" "$target" "$reqroot" "$masked" "$started" 127 "$limit" "$marked"
    return
  fi
  run_limited "$limit" "$cmd"
  classify "$limit" "$reqroot" "$smart" "$journal"
  [ "$STATUS" = command_missing ] && NOTE="command not found: $origin"
  finish_item "$section" "$id_name" "$path" "$kind" "$display" "$origin" "$target" "$reqroot" "$masked" "$started" "$RC" "$limit" "$marked"
}

# file_item SECTION NAME PATH [options...]: the content of one file.
file_item() {
  local section="$1" name="$2" src="$3"
  shift 3
  local reqroot=0 masked=0 kind="file" opt
  for opt in "$@"; do
    case "$opt" in
      root) reqroot=1 ;;
      mask) masked=1 ;;
    esac
  done
  case "$src" in /proc/*) kind="proc" ;; esac
  local started
  started=$(started_now)
  local real="$ROOT_PREFIX$src" rc=0
  : >"$OUTF"
  NOTE=""
  if [ ! -e "$real" ]; then
    STATUS=not_applicable
    NOTE="file not present: $src"
    rc=-1
  elif [ ! -r "$real" ]; then
    STATUS=permission_denied
    NOTE="cannot read $src (uid=$RUN_UID)"
    rc=-1
  else
    cat "$real" >"$OUTF" 2>&1
    rc=$?
    if [ "$rc" = 0 ]; then
      if grep -q '[^[:space:]]' "$OUTF"; then STATUS=ok; else STATUS=empty; fi
    else
      STATUS=failed
    fi
  fi
  finish_item "$section" "$name" "$section/$name.log" "$kind" "$src" "$src" "" "$reqroot" "$masked" "$started" "$rc" "$CMD_TIMEOUT"
}

# composite SECTION NAME DISPLAY [options...] -- CMD...: every installed
# command under its own header.
composite() {
  local section="$1" name="$2" display="$3"
  shift 3
  local reqroot=0 masked=0 opt
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case "$1" in
      root) reqroot=1 ;;
      mask) masked=1 ;;
    esac
    shift
  done
  shift
  local started all="$WORK/composite" ran=0 any_ok=0 any_timeout=0 any_perm=0 last_rc=127 cmd
  started=$(started_now)
  : >"$all"
  for cmd in "$@"; do
    have "${cmd%% *}" || continue
    ran=1
    run_limited "$CMD_TIMEOUT" "$cmd"
    classify "$CMD_TIMEOUT" "$reqroot" 0 0
    last_rc=$RC
    case "$STATUS" in
      ok | empty) any_ok=1 ;;
      timeout) any_timeout=1 ;;
      permission_denied) any_perm=1 ;;
    esac
    { printf '## %s\n' "$cmd"; cat "$OUTF"; } >>"$all"
  done
  cp "$all" "$OUTF"
  NOTE=""
  if [ "$ran" = 0 ]; then
    STATUS=command_missing
    NOTE="command not found: ${*%% *}"
    last_rc=127
  elif [ "$any_timeout" = 1 ]; then
    STATUS=timeout
    NOTE="timed out after ${CMD_TIMEOUT}s"
  elif [ "$any_ok" = 1 ]; then
    if grep -v '^## ' "$OUTF" | grep -q '[^[:space:]]'; then STATUS=ok; else STATUS=empty; fi
  elif [ "$any_perm" = 1 ]; then
    STATUS=permission_denied
    NOTE="requires root privileges (uid=$RUN_UID)"
  else
    STATUS=failed
  fi
  finish_item "$section" "$name" "$section/$name.log" composite "$display" "" "" "$reqroot" "$masked" "$started" "$last_rc" "$CMD_TIMEOUT"
}

# An item recorded without running anything.
static_item() {
  local section="$1" name="$2" display="$3" status="$4" note="$5" reqroot="${6:-0}"
  local started
  started=$(started_now)
  : >"$OUTF"
  STATUS="$status"
  NOTE="$note"
  finish_item "$section" "$name" "$section/$name.log" command "$display" "${display%% *}" "" "$reqroot" 0 "$started" -1 "$CMD_TIMEOUT"
}

q() { printf '%q' "$1"; }

# ---------------------------------------------------------------- sections

echo "Collecting system information ..."
if [ -e "$ROOT_PREFIX/etc/os-release" ] || [ ! -e "$ROOT_PREFIX/etc/redhat-release" ]; then
  file_item system os_release /etc/os-release
else
  file_item system os_release /etc/redhat-release
fi
item system uname "uname -a" "uname -a"
item system hostnamectl "hostnamectl" "hostnamectl"
item system uptime "uptime" "uptime"
item system last_reboot "last -x reboot | head -n 20" "last -x reboot | head -n 20" origin=last
item system timedatectl "timedatectl" "timedatectl"
item system sysctl "sysctl -a" "sysctl -a 2>/dev/null" mask
file_item system kernel_cmdline /proc/cmdline mask
composite system selinux "getenforce; sestatus" -- "getenforce" "sestatus"

# The crontab: schedules and program names only.
crontab_item() {
  local started raw="$WORK/crontab.raw" st active=0 envs=0 comments=0 line
  started=$(started_now)
  NOTE=""
  local rc=127
  if ! have crontab; then
    st=command_missing
    : >"$raw"
  else
    run_limited "$CMD_TIMEOUT" "crontab -l"
    rc=$RC
    cp "$OUTF" "$raw"
    if [ "$RC" = 124 ]; then
      st=timeout
    elif [ "$RC" = 0 ]; then
      st=present
    elif grep -qi 'no crontab' "$raw"; then
      st=empty
    elif grep -qiE "$PERM_TEXT" "$raw"; then
      st=permission_denied
    else
      st=failed
    fi
  fi
  {
    echo "crontab_status=$st"
    if [ "$st" = present ]; then
      while IFS= read -r line || [ -n "$line" ]; do
        local trimmed="${line#"${line%%[![:space:]]*}"}"
        [ -n "$trimmed" ] || continue
        case "$trimmed" in
          \#*) comments=$((comments + 1)); continue ;;
        esac
        if [[ $trimmed =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then
          envs=$((envs + 1))
          continue
        fi
        local sched prog rest
        if [[ $trimmed =~ ^(@[a-z]+)[[:space:]]+(.*)$ ]]; then
          sched="${BASH_REMATCH[1]}"
          rest="${BASH_REMATCH[2]}"
        elif [[ $trimmed =~ ^([^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+[^[:space:]]+)[[:space:]]+(.*)$ ]]; then
          sched="${BASH_REMATCH[1]}"
          rest="${BASH_REMATCH[2]}"
        else
          echo "[unparsed_line_omitted]"
          continue
        fi
        # Leading environment assignments are dropped with the arguments.
        while [[ $rest =~ ^[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*[[:space:]]+(.*)$ ]]; do rest="${BASH_REMATCH[1]}"; done
        prog="${rest%%[[:space:]]*}"
        prog="${prog##*/}"
        active=$((active + 1))
        echo "entry=$sched $prog [args omitted]"
      done <"$raw"
    fi
    echo "crontab_active_entries=$active"
    echo "crontab_env_assignments_omitted=$envs"
    echo "crontab_comments_omitted=$comments"
    echo "## ls -l /etc/cron.d"
    ls -l "$ROOT_PREFIX/etc/cron.d" 2>&1
  } >"$OUTF"
  case "$st" in
    present | empty) STATUS=ok ;;
    command_missing) STATUS=command_missing; NOTE="command not found: crontab" ;;
    timeout) STATUS=timeout; NOTE="timed out after ${CMD_TIMEOUT}s" ;;
    permission_denied) STATUS=permission_denied; NOTE="requires root privileges (uid=$RUN_UID)" ;;
    *) STATUS=failed ;;
  esac
  finish_item system crontab system/crontab.log composite "crontab -l" crontab "" 0 0 "$started" "$rc" "$CMD_TIMEOUT" 1
}
crontab_item

echo "Collecting hardware information ..."
item hardware dmidecode "dmidecode" "dmidecode" root
item hardware model "dmidecode -s system-product-name" "dmidecode -s system-product-name" root ext=.txt
item hardware serial "dmidecode -s system-serial-number" "dmidecode -s system-serial-number" root ext=.txt
item hardware bios "dmidecode -s bios-version" "dmidecode -s bios-version" root ext=.txt
item hardware lscpu "lscpu" "lscpu"
file_item hardware cpuinfo /proc/cpuinfo
file_item hardware meminfo /proc/meminfo
item hardware dmidecode_mem "dmidecode -t memory" "dmidecode -t memory" root
item hardware lspci "lspci -vv" "lspci -vv"
item hardware lsusb "lsusb" "lsusb"
item hardware lsscsi "lsscsi" "lsscsi"
item hardware sensors "sensors" "sensors"
item hardware ipmi_sel "ipmitool sel elist" "ipmitool sel elist" root
item hardware ipmi_sensor "ipmitool sdr elist" "ipmitool sdr elist" root
item hardware ipmi_fru "ipmitool fru print" "ipmitool fru print" root

echo "Collecting storage information ..."
item storage lsblk "lsblk -o NAME,MODEL,SERIAL,SIZE,TYPE,FSTYPE,MOUNTPOINT,STATE" "lsblk -o NAME,MODEL,SERIAL,SIZE,TYPE,FSTYPE,MOUNTPOINT,STATE"
item storage df "df -hT" "df -hT"
item storage inode "df -i" "df -i"
item storage mount "mount" "mount" mask
file_item storage fstab /etc/fstab mask
item storage fdisk "fdisk -l" "fdisk -l" root
composite storage pvs "pvs; pvdisplay" root -- "pvs" "pvdisplay"
composite storage vgs "vgs; vgdisplay -v" root -- "vgs" "vgdisplay -v"
composite storage lvs "lvs; lvdisplay" root -- "lvs" "lvdisplay"
file_item storage mdstat /proc/mdstat
item storage mdadm "mdadm --detail --scan" "mdadm --detail --scan" root
item storage multipath "multipath -ll" "multipath -ll" root
item storage iscsi "iscsiadm -m session -P 3" "iscsiadm -m session -P 3" root mask
if have lsblk; then
  for disk in $(lsblk -dn -o NAME,TYPE 2>/dev/null | awk '$2 == "disk" {print $1}'); do
    item storage "smart.$disk" "smartctl -H -i -A /dev/$disk" "smartctl -H -i -A $(q "/dev/$disk")" root smart target="$disk" origin=smartctl
  done
fi

echo "Collecting network information ..."
item network ip_addr "ip addr" "ip addr"
composite network ip_route "ip route; ip -6 route" -- "ip route" "ip -6 route"
item network ip_link "ip -s link" "ip -s link"
file_item network resolv /etc/resolv.conf
file_item network hosts /etc/hosts
item network listen "ss -lntup" "ss -lntup"
bonding_item() {
  local started f
  started=$(started_now)
  : >"$OUTF"
  NOTE=""
  local found=0
  for f in "$ROOT_PREFIX"/proc/net/bonding/*; do
    [ -e "$f" ] || continue
    found=1
    { printf '## %s\n' "${f#"$ROOT_PREFIX"}"; cat "$f" 2>&1; } >>"$OUTF"
  done
  if [ "$found" = 0 ]; then
    STATUS=not_applicable
    NOTE="no bonding interfaces present"
  elif grep -v '^## ' "$OUTF" | grep -q '[^[:space:]]'; then
    STATUS=ok
  else
    STATUS=empty
  fi
  finish_item network bonding network/bonding.log proc "/proc/net/bonding/*" /proc/net/bonding "" 0 0 "$started" "$([ "$found" = 1 ] && echo 0 || echo -1)" "$CMD_TIMEOUT"
}
bonding_item
composite network firewall "firewall-cmd --list-all; iptables -S; nft list ruleset" root mask -- \
  "firewall-cmd --list-all" "iptables -S" "nft list ruleset"
if [ -d "$ROOT_PREFIX/sys/class/net" ]; then
  for nic_path in "$ROOT_PREFIX"/sys/class/net/*; do
    nic="${nic_path##*/}"
    if [ ! -e "$nic_path" ] || [ "$nic" = lo ]; then continue; fi
    item network "ethtool.$nic" "ethtool $nic; ethtool -i $nic; ethtool -S $nic | head -n 80" \
      "ethtool $(q "$nic"); ethtool -i $(q "$nic"); ethtool -S $(q "$nic") | head -n 80" target="$nic" origin=ethtool
  done
fi

echo "Collecting software and service information ..."
composite software packages "rpm -qa --last | head -n 500; dpkg -l" -- "rpm -qa --last | head -n 500" "dpkg -l"
item software services "systemctl list-units --type=service --state=running --no-pager" "systemctl list-units --type=service --state=running --no-pager"
item software failed_units "systemctl --failed --no-pager" "systemctl --failed --no-pager"
item software enabled "systemctl list-unit-files --state=enabled --no-pager" "systemctl list-unit-files --state=enabled --no-pager"

echo "Collecting error logs ..."
item logs dmesg_err "dmesg -T --level=emerg,alert,crit,err | tail -n 400" "dmesg -T --level=emerg,alert,crit,err 2>&1 | tail -n 400" mask origin=dmesg
item logs journal_err "journalctl -p err -b --no-pager -o short-iso -n 600" "journalctl -p err -b --no-pager -o short-iso -n 600" mask journal
if have journalctl && [ "$(journalctl --list-boots --no-pager 2>/dev/null | grep -c '^ *-1 ')" = 0 ] &&
  journalctl --list-boots --no-pager >/dev/null 2>&1; then
  static_item logs journal_prev_boot "journalctl -p err -b -1 --no-pager -o short-iso -n 300" not_applicable "no previous boot in the journal"
else
  item logs journal_prev_boot "journalctl -p err -b -1 --no-pager -o short-iso -n 300" "journalctl -p err -b -1 --no-pager -o short-iso -n 300" mask journal
fi
messages_item() {
  local started f any=0 denied=0
  started=$(started_now)
  : >"$OUTF"
  NOTE=""
  for f in /var/log/messages /var/log/syslog; do
    [ -e "$ROOT_PREFIX$f" ] || continue
    printf '## tail -n 500 %s\n' "$f" >>"$OUTF"
    if [ -r "$ROOT_PREFIX$f" ]; then
      tail -n 500 "$ROOT_PREFIX$f" >>"$OUTF" 2>&1 && any=1
    else
      denied=1
    fi
  done
  local rc=0
  if [ "$any" = 1 ]; then
    STATUS=ok
  elif [ "$denied" = 1 ]; then
    STATUS=permission_denied
    NOTE="requires root privileges (uid=$RUN_UID)"
    rc=-1
  else
    STATUS=not_applicable
    NOTE="file not present: /var/log/messages, /var/log/syslog"
    rc=-1
  fi
  finish_item logs messages_tail logs/messages_tail.log composite "tail -n 500 /var/log/messages; tail -n 500 /var/log/syslog" tail "" 1 1 "$started" "$rc" "$CMD_TIMEOUT"
}
messages_item
if [ -e "$ROOT_PREFIX/var/log/mcelog" ] || have edac-util; then
  mcelog_cmds=("edac-util -v")
  [ -e "$ROOT_PREFIX/var/log/mcelog" ] && mcelog_cmds=("tail -n 200 $(q "$ROOT_PREFIX/var/log/mcelog")" "edac-util -v")
  composite logs mcelog "tail -n 200 /var/log/mcelog; edac-util -v" mask -- "${mcelog_cmds[@]}"
else
  static_item logs mcelog "tail -n 200 /var/log/mcelog; edac-util -v" not_applicable "file not present: /var/log/mcelog"
fi
item logs oom "dmesg -T | grep -Ei 'out of memory|oom-killer|killed process' | tail -n 50" \
  "dmesg -T 2>&1 | grep -Ei 'out of memory|oom-killer|killed process|operation not permitted' | tail -n 50" mask origin=dmesg

if [ "$SKIP_PERF" = 1 ]; then
  echo "Collecting performance snapshot (live sampling skipped) ..."
  static_item performance vmstat "vmstat 3 10" skipped "skipped via --skip-perf"
  static_item performance iostat "iostat -x 3 5" skipped "skipped via --skip-perf"
  static_item performance mpstat "mpstat -P ALL 3 3" skipped "skipped via --skip-perf"
else
  echo "Collecting performance snapshot (about 45 seconds) ..."
  item performance vmstat "vmstat 3 10" "vmstat 3 10" perf
  item performance iostat "iostat -x 3 5" "iostat -x 3 5" perf
  item performance mpstat "mpstat -P ALL 3 3" "mpstat -P ALL 3 3" perf
fi
item performance sar_today "sar | tail -n 60" "sar 2>&1 | tail -n 60" origin=sar
item performance free "free -m" "free -m"
TOP_COLS="pid,user,%cpu,%mem,vsz,rss,stat,start_time,time,comm"
TOP_FALLBACK="ps -eo pid,user,pcpu,pmem,vsz,rss,stat,time,comm | head -n 11"
item performance top10cpu "ps -eo $TOP_COLS --sort=-%cpu | head -n 11" \
  "ps -eo $TOP_COLS --sort=-%cpu >/dev/null 2>&1 && ps -eo $TOP_COLS --sort=-%cpu | head -n 11 || $TOP_FALLBACK" marked origin=ps
item performance top10mem "ps -eo $TOP_COLS --sort=-%mem | head -n 11" \
  "ps -eo $TOP_COLS --sort=-%mem >/dev/null 2>&1 && ps -eo $TOP_COLS --sort=-%mem | head -n 11 || $TOP_FALLBACK" marked origin=ps
item performance ps_count "ps -eo stat (counts only)" \
  "ps -eo stat= | awk '{n++} /^Z/ {z++} /^D/ {d++} END {printf \"total=%d\nzombie=%d\nuninterruptible=%d\n\", n, z, d}'" marked origin=ps
composite performance swap "swapon -s; cat /proc/swaps" -- "swapon -s" "cat $(q "$ROOT_PREFIX/proc/swaps")"

# ---------------------------------------------------------------- finishing

OVERALL=complete
if [ $((C_OK + C_EMPTY)) = 0 ]; then
  OVERALL=failed
elif [ "$IS_ROOT" != true ] || [ $((C_PERM + C_MISSING + C_TIMEOUT + C_FAILED + C_SKIPPED)) -gt 0 ]; then
  OVERALL=partial
fi

SCRIPT_SHA=""
case "$0" in
  */* | *.sh) [ -r "$0" ] && SCRIPT_SHA=$(sha256_of "$0") ;;
esac
FINISH_RAW=$(iso_now)
DURATION=$(($(now_ms) - START_MS))

{
  printf '{\n  "schema": %s,\n' "$(json_str "$SCHEMA")"
  printf '  "collector": {"name": %s, "version": %s, "script": %s, "script_sha256": %s, "platform": "linux"},\n' \
    "$(json_str "$COLLECTOR_NAME")" "$(json_str "$COLLECTOR_VERSION")" "$(json_str "$SCRIPT_FILE")" "$(json_str "$SCRIPT_SHA")"
  printf '  "collection": {"started_at_raw": %s, "finished_at_raw": %s, "timezone_raw": %s, "date_raw": %s, ' \
    "$(json_str "$START_RAW")" "$(json_str "$FINISH_RAW")" "$(json_str "$TZ_RAW")" "$(json_str "$DATE_RAW")"
  printf '"duration_ms": %s, "run_as_user": %s, "run_as_uid": %s, "is_root": %s, "privilege_mode": %s, ' \
    "$DURATION" "$(json_str "$RUN_USER")" "$(json_str "$RUN_UID")" "$IS_ROOT" "$(json_str "$PRIV_MODE")"
  printf '"command_timeout_sec": %s, "perf_timeout_sec": %s, "status": %s, ' "$CMD_TIMEOUT" "$PERF_TIMEOUT" "$(json_str "$OVERALL")"
  printf '"counts": {"total": %s, "ok": %s, "empty": %s, "permission_denied": %s, "command_missing": %s, ' \
    "$C_TOTAL" "$C_OK" "$C_EMPTY" "$C_PERM" "$C_MISSING"
  printf '"timeout": %s, "failed": %s, "not_applicable": %s, "skipped": %s}},\n' "$C_TIMEOUT" "$C_FAILED" "$C_NA" "$C_SKIPPED"
  printf '  "host": {"hostname": %s, "serial": %s, "serial_source": %s, "os_id": %s, "os_pretty_name": %s, "kernel": %s, "arch": %s},\n' \
    "$(json_str "$HOST_RAW")" "$(json_str "$SERIAL_RAW")" "$(json_str "$SERIAL_SOURCE")" "$(json_str "$OS_ID")" \
    "$(json_str "$OS_PRETTY")" "$(json_str "$KERNEL")" "$(json_str "$ARCH")"
  printf '  "redaction": {"applied": true, "mode": "collector_default", "rules": ["ps_restricted_columns", "crontab_metadata_only", "cmdline_secret_mask", "log_secret_mask", "fstab_credential_mask", "iscsi_chap_mask"]},\n'
  printf '  "warnings": ['
  sep=""
  for w in "${WARNINGS[@]+"${WARNINGS[@]}"}"; do
    printf '%s%s' "$sep" "$(json_str "$w")"
    sep=", "
  done
  printf '],\n'
  printf '  "sections": ["system", "hardware", "storage", "network", "software", "logs", "performance"],\n'
  printf '  "items": [\n'
  sed -e '$!s/$/,/' -e 's/^/    /' "$ITEMS"
  printf '  ]\n}\n'
} >"$DEST/inspection.json"

echo "Compressing inspection data ..."
ARCHIVE="$OUT_DIR/$NAME.tar.gz"
tar -czf "$ARCHIVE" -C "$WORK" "$NAME" 2>"$WORK/tar.err" || {
  rm -f "$ARCHIVE"
  fatal "cannot create archive $ARCHIVE: $(tail -n 1 "$WORK/tar.err")"
}
rm -rf "$DEST"
echo "Inspection data saved to $ARCHIVE"
exit 0
