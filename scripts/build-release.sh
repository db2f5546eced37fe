# Sourced by the scripts that build the program before they run it
# (scripts/run, scripts/sandbox): the Release preset's build with a short
# account of its progress, and its whole output in a log file.
#
# build_release CALLER TARGET [CMAKE_SETTING...]: configures build/release
# (with the settings, such as -DNAME=VALUE) and builds TARGET, from the
# project folder in $root. Progress goes to standard error as Ninja's step
# count: redrawn in place on a terminal ("run: building: step 120 of 420"),
# otherwise one line at the first step, then every 10 seconds and at the
# end. Nothing to do, nothing shown. The whole output of both steps is in
# build/release/CALLER-build.log, made anew each time. On failure: the
# log's last lines, a line naming the log, and status 1.
build_release() {
  local caller=$1 target=$2
  shift 2
  local log="$root/build/release/$caller-build.log"
  mkdir -p "$root/build/release"
  : >"$log"
  echo "$caller: building $target in build/release (the first build takes a few minutes; the whole output:" \
    "build/release/$caller-build.log)" >&2
  local status=0
  (cd "$root" && cmake --preset release "$@") >>"$log" 2>&1 || status=$?
  if ((status == 0)); then
    set +e
    (cd "$root" && cmake --build --preset release --target "$target") 2>&1 | tee -a "$log" |
      show_build_progress "$caller"
    status=${PIPESTATUS[0]}
    set -e
  fi
  if ((status != 0)); then
    tail -n 20 "$log" >&2
    echo "$caller: the build failed; its whole output is in $log" >&2
    return 1
  fi
}

# Reads Ninja's output ("[done/total] description" lines) and shows the
# count of steps, as build_release describes.
show_build_progress() {
  local caller=$1 line done=0 total=0 shown=-10 printed=0
  local on_terminal=
  [[ -t 2 ]] && on_terminal=yes
  while IFS= read -r line; do
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
    done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if [[ -n "$on_terminal" ]]; then
      printf '\r%s: building: step %d of %d\033[K' "$caller" "$done" "$total" >&2
    elif ((SECONDS - shown >= 10)); then
      printf '%s: building: step %d of %d\n' "$caller" "$done" "$total" >&2
      shown=$SECONDS printed=$done
    fi
  done
  ((total > 0)) || return 0
  if [[ -n "$on_terminal" ]]; then
    printf '\n' >&2
  elif ((printed != done)); then
    printf '%s: building: step %d of %d\n' "$caller" "$done" "$total" >&2
  fi
}
