# Sourced by the scripts that run a PostgreSQL cluster of their own
# (scripts/run, scripts/with-test-postgres): where the server programs are,
# who runs them, and how a cluster with password authentication is made.
#
# PostgreSQL refuses to run as root: as root the server runs as "postgres",
# and `as_server` holds the prefix that runs a command as that user.

# Sets `bindir` to the newest installed server's programs, or fails with a
# message naming the calling script ($1).
find_postgres() {
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
    echo "$1: no PostgreSQL server programs found; run scripts/setup" >&2
    return 1
  fi
  as_server=()
  if [[ $(id -u) -eq 0 ]]; then
    as_server=(runuser -u postgres --)
  fi
}

# init_cluster DATA SUPERUSER PWFILE LOG: a new cluster in DATA whose
# superuser has the password in PWFILE; SCRAM over TCP, trust on the local
# socket. Prints initdb's log on failure.
init_cluster() {
  if ! "${as_server[@]}" "$bindir/initdb" -D "$1" -U "$2" --pwfile="$3" \
    --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$4" 2>&1; then
    cat "$4" >&2
    return 1
  fi
}
