#!/bin/sh
# Makes the throwaway certificates of the RNP simulator in DIR (created if
# missing), with the openssl command-line tool:
#   ca.pem                        a test CA (its key: ca.key)
#   server.pem, server.key        localhost and 127.0.0.1, signed by the CA
#   wrong_host.pem, wrong_host.key  only wrong-host.invalid, signed by the CA
#   untrusted.pem, untrusted.key  localhost and 127.0.0.1, self-signed
# Keys are P-256 (quick to make) and unencrypted; the files are for tests
# only and are never committed.
#
# Usage: make_test_certs.sh DIR [DAYS]   (DAYS of validity, default 30)
set -eu

dir=${1:?usage: make_test_certs.sh DIR [DAYS]}
days=${2:-30}
mkdir -p "$dir"
cd "$dir"
umask 077

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

leaf_extensions() {
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
  printf 'extendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$1"
}

new_key ca.key
openssl req -x509 -new -key ca.key -sha256 -days "$days" -subj "/CN=Zentiq Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem

# signed NAME COMMON_NAME SUBJECT_ALT_NAMES
signed() {
  new_key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  leaf_extensions "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days "$days" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

signed server localhost "DNS:localhost,IP:127.0.0.1"
signed wrong_host wrong-host.invalid "DNS:wrong-host.invalid"

new_key untrusted.key
{ printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; leaf_extensions "DNS:localhost,IP:127.0.0.1"; } >untrusted.cnf
openssl req -x509 -new -key untrusted.key -sha256 -days "$days" -subj "/CN=localhost" \
  -config untrusted.cnf -extensions v3 -out untrusted.pem
rm -f untrusted.cnf ca.srl
chmod 644 ./*.pem
