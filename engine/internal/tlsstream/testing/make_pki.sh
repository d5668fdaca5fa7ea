#!/bin/sh
# Test certificates, made fresh for every run.
#   make_pki.sh DIR ca NAME                     a self-signed authority NAME.pem / NAME.key
#   make_pki.sh DIR server CA NAME ALT_NAMES    NAME.pem / NAME.key signed by CA, for ALT_NAMES
#                                               ("DNS:localhost,IP:127.0.0.1")
set -eu
dir=$1
cmd=$2
cd "$dir"
exec >/dev/null
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
case $cmd in
ca)
  key "$3"
  openssl req -x509 -new -key "$3.key" -out "$3.pem" -days 2 -subj "/CN=$3" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  ;;
server)
  ca=$3 name=$4
  key "$name"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$name"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$5" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -out "$name.pem" \
    -days 2 -extfile "$name.ext" 2>/dev/null
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
